CREATE TABLE color_data (
    device_id integer NOT NULL,
    timestamp integer NOT NULL,
    red integer,
    green integer,
    blue integer,
    warm_white integer,
    cold_white integer,
    summary bool DEFAULT FALSE
);
