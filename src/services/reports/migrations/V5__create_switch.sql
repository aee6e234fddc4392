CREATE TABLE switch_data (
    device_id integer NOT NULL,
    timestamp integer NOT NULL,
    value integer,
    summary bool DEFAULT FALSE
);
