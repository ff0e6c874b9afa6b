-- Strikes and bans of client addresses, and administrator unblocks.

CREATE TABLE abuse_strikes (
    id           BIGSERIAL PRIMARY KEY,
    ip           INET NOT NULL,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    banned_until TIMESTAMPTZ NOT NULL,
    unblocked_at TIMESTAMPTZ,
    reason       TEXT NOT NULL CHECK (reason IN ('request_rate', 'verification'))
);

CREATE INDEX abuse_strikes_subject ON abuse_strikes (ip, created_at DESC);
CREATE INDEX abuse_strikes_retention ON abuse_strikes (created_at);

CREATE TABLE abuse_audit (
    id         BIGSERIAL PRIMARY KEY,
    ip         INET NOT NULL,
    actor      TEXT NOT NULL,
    action     TEXT NOT NULL CHECK (action = 'unblock'),
    created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);

CREATE INDEX abuse_audit_retention ON abuse_audit (created_at);
