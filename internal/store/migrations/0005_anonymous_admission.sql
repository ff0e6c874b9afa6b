-- Anonymous deployments: job owners and the admissions with their replay keys.

ALTER TABLE jobs
    ADD COLUMN owner_hash TEXT NOT NULL DEFAULT ''
        CONSTRAINT jobs_owner_hash_format CHECK (owner_hash = '' OR owner_hash ~ '^[a-f0-9]{64}$');

CREATE TABLE anonymous_submissions (
    job_id          TEXT PRIMARY KEY REFERENCES jobs (id) ON DELETE CASCADE,
    owner_hash      TEXT NOT NULL CHECK (owner_hash ~ '^[a-f0-9]{64}$'),
    ip              INET NOT NULL,
    idempotency_key TEXT NOT NULL CHECK (length(idempotency_key) BETWEEN 16 AND 128),
    request_hash    TEXT NOT NULL,
    accepted_at     TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    UNIQUE (owner_hash, idempotency_key)
);

CREATE INDEX anonymous_submissions_ip_time ON anonymous_submissions (ip, accepted_at);
CREATE INDEX jobs_outstanding ON jobs (status)
    WHERE status IN ('queued', 'preparing', 'building', 'packaging');
