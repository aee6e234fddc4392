CREATE TABLE user_activity (
    timestamp integer NOT NULL,
    name text NOT NULL,
    parameters text NOT NULL,
    site_id integer NOT NULL,
    location_id INTEGER,
    device_id integer,
    user_id integer
);
