CREATE TABLE alert (
    id integer NOT NULL PRIMARY KEY,
    active boolean DEFAULT FALSE,
    trigger text NOT NULL,
    value blob,
    timestamp integer NOT NULL,
    security_alert boolean DEFAULT FALSE,
    title text,
    desc text,
    site_id integer NOT NULL,
    location_id integer,
    device_id integer
);
