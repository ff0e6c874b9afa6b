-- Build jobs; the rows with status queued are the durable queue.

CREATE TABLE jobs (
    id               TEXT PRIMARY KEY,
    spec             JSONB NOT NULL,
    cache_key        TEXT NOT NULL,
    status           TEXT NOT NULL,
    artifacts        JSONB NOT NULL DEFAULT '[]',
    resolved_modules JSONB NOT NULL DEFAULT '[]',
    error            TEXT NOT NULL DEFAULT '',
    created_at       TIMESTAMPTZ NOT NULL,
    started_at       TIMESTAMPTZ,
    finished_at      TIMESTAMPTZ
);

CREATE INDEX jobs_status_idx ON jobs (status);
CREATE INDEX jobs_cache_key_idx ON jobs (cache_key);
