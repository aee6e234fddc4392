CREATE TABLE zigbee_metadata (
    id integer NOT NULL PRIMARY KEY,
    eui64_addr text,
    endpoint integer,
    UNIQUE (eui64_addr, endpoint)
);
