-- Job leases, ownership and expiry; token quotas; the audit log.

ALTER TABLE jobs
    ADD COLUMN token_id BIGINT REFERENCES api_tokens (id) ON DELETE SET NULL,
    ADD COLUMN expires_at TIMESTAMPTZ,
    ADD COLUMN worker_id TEXT,
    ADD COLUMN lease_until TIMESTAMPTZ,
    ADD COLUMN heartbeat_at TIMESTAMPTZ,
    ADD COLUMN cancel_requested_at TIMESTAMPTZ,
    ADD COLUMN attempts INT NOT NULL DEFAULT 0;

ALTER TABLE api_tokens
    ADD COLUMN build_quota INT,
    ADD COLUMN quota_window INTERVAL;

CREATE TABLE audit_log (
    id         BIGSERIAL PRIMARY KEY,
    at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    token_id   BIGINT REFERENCES api_tokens (id) ON DELETE SET NULL,
    token_name TEXT NOT NULL DEFAULT '',
    action     TEXT NOT NULL,
    subject    TEXT NOT NULL DEFAULT '',
    detail     JSONB NOT NULL DEFAULT '{}',
    remote_ip  INET,
    status     INT NOT NULL DEFAULT 0
);

CREATE INDEX jobs_token_created_idx ON jobs (token_id, created_at DESC);
CREATE INDEX jobs_claim_idx ON jobs (id) WHERE status = 'queued';
CREATE INDEX jobs_lease_idx ON jobs (lease_until) WHERE lease_until IS NOT NULL;
CREATE INDEX jobs_expires_idx ON jobs (expires_at)
    WHERE expires_at IS NOT NULL AND status = 'succeeded';
CREATE INDEX audit_log_at_idx ON audit_log (at DESC);
CREATE INDEX audit_log_token_idx ON audit_log (token_id, at DESC);
