-- Public progress of a build: one row per event, at most one of each kind per attempt.

CREATE TABLE public_log_events (
    job_id   TEXT NOT NULL REFERENCES jobs (id) ON DELETE CASCADE,
    sequence BIGINT NOT NULL CHECK (sequence > 0),
    attempt  INT NOT NULL CHECK (attempt > 0),
    kind     TEXT NOT NULL CHECK (kind IN ('preparing', 'compiling', 'compiler_output',
                                           'warning', 'error', 'publishing')),
    PRIMARY KEY (job_id, sequence),
    UNIQUE (job_id, attempt, kind)
);
