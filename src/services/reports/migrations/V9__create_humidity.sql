CREATE TABLE humidity_data (
    device_id integer NOT NULL,
    timestamp integer NOT NULL,
    value real,
    unit text,
    summary bool DEFAULT FALSE
);
