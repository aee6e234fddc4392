CREATE TABLE motion_data (
    device_id integer NOT NULL,
    timestamp integer NOT NULL,
    state integer,
    summary bool DEFAULT FALSE
);
