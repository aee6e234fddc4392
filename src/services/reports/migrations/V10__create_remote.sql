CREATE TABLE remote_data (
    device_id integer NOT NULL,
    timestamp integer NOT NULL,
    event integer DEFAULT 0,
    count integer DEFAULT 0,
    key integer DEFAULT 0,
    summary bool DEFAULT FALSE
);
