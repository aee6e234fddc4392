CREATE TABLE zwave_metadata (
    id integer NOT NULL PRIMARY KEY,
    device_id integer,
    channel_id integer,
    UNIQUE (device_id, channel_id)
);
