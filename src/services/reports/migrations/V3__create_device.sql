CREATE TABLE device (
    id integer NOT NULL PRIMARY KEY,
    zwave_id integer DEFAULT 0,
    zigbee_id integer DEFAULT 0,
    UNIQUE (zwave_id, zigbee_id)
);
