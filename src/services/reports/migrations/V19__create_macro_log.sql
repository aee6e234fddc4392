CREATE TABLE macro_log (
    timestamp integer NOT NULL,
    macro_id integer NOT NULL,
    message text NOT NULL
);
