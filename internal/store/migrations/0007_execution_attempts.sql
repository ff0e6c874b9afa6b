-- Executions of a job outside the server process, and their two slots.

CREATE SEQUENCE execution_lease_generation;

CREATE TABLE execution_attempts (
    job_id           TEXT NOT NULL REFERENCES jobs (id),
    attempt          INTEGER NOT NULL CHECK (attempt BETWEEN 1 AND 2),
    plan             JSONB NOT NULL CHECK (jsonb_typeof(plan) = 'object'),
    phase            TEXT NOT NULL DEFAULT 'prepare'
                         CHECK (phase IN ('prepare', 'compile', 'publish')),
    resources        JSONB NOT NULL DEFAULT '{}' CHECK (jsonb_typeof(resources) = 'object'),
    created_at       TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    deadline         TIMESTAMPTZ NOT NULL,
    lease_generation BIGINT,
    lease_until      TIMESTAMPTZ,
    outcome          TEXT CHECK (outcome IN ('succeeded', 'failed', 'canceled')),
    finished_at      TIMESTAMPTZ,
    cleaned_at       TIMESTAMPTZ,
    PRIMARY KEY (job_id, attempt),
    CHECK (deadline > created_at AND deadline <= created_at + interval '3 hours'),
    CHECK ((lease_generation IS NULL) = (lease_until IS NULL)),
    CHECK ((outcome IS NULL) = (finished_at IS NULL)),
    CHECK (cleaned_at IS NULL OR outcome IS NOT NULL)
);

CREATE UNIQUE INDEX execution_one_unfinished ON execution_attempts (job_id)
    WHERE outcome IS NULL;
CREATE INDEX execution_reconcile ON execution_attempts (lease_until, created_at)
    WHERE outcome IS NULL;
CREATE INDEX execution_cleanup ON execution_attempts (finished_at)
    WHERE outcome IS NOT NULL AND cleaned_at IS NULL;

CREATE TABLE execution_slots (
    slot    INTEGER PRIMARY KEY CHECK (slot BETWEEN 1 AND 2),
    job_id  TEXT,
    attempt INTEGER,
    FOREIGN KEY (job_id, attempt) REFERENCES execution_attempts (job_id, attempt),
    UNIQUE (job_id, attempt),
    CHECK ((job_id IS NULL) = (attempt IS NULL))
);

INSERT INTO execution_slots (slot, job_id, attempt) VALUES (1, NULL, NULL), (2, NULL, NULL);
