-- Byte-order range scans over blob names, and fixed-window counters shared
-- by every replica.

CREATE INDEX IF NOT EXISTS state_blobs_name_c ON {{schema}}.state_blobs (name COLLATE "C");

CREATE TABLE IF NOT EXISTS {{schema}}.counters (
    key        text        NOT NULL,
    window_ms  bigint      NOT NULL,
    bucket     bigint      NOT NULL,
    value      bigint      NOT NULL DEFAULT 0,
    expires_at timestamptz NOT NULL,
    PRIMARY KEY (key, window_ms, bucket)
);

CREATE INDEX IF NOT EXISTS counters_expires_at ON {{schema}}.counters (expires_at);
