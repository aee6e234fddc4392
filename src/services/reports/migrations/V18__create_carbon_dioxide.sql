CREATE TABLE carbon_dioxide_data (
    device_id integer NOT NULL,
    timestamp integer NOT NULL,
    state integer,
    replacement integer,
    maintenance integer,
    summary bool DEFAULT FALSE
);
