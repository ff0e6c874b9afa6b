-- The build catalog: engine versions, modules, their releases and requirements, compatibility
-- pins, and the API tokens.

CREATE TABLE godot_versions (
    id         BIGSERIAL PRIMARY KEY,
    name       TEXT NOT NULL UNIQUE,
    ref        TEXT NOT NULL,
    repo       TEXT NOT NULL DEFAULT '',
    major      INT NOT NULL,
    minor      INT NOT NULL,
    is_default BOOLEAN NOT NULL DEFAULT FALSE,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (ref, repo)
);

CREATE INDEX godot_versions_ref_idx ON godot_versions (ref);
CREATE INDEX godot_versions_minor_idx ON godot_versions (major, minor);

CREATE TABLE modules (
    id          BIGSERIAL PRIMARY KEY,
    name        TEXT NOT NULL UNIQUE CHECK (name ~ '^[a-z][a-z0-9_]{0,63}$'),
    endpoint    TEXT NOT NULL,
    path        TEXT NOT NULL DEFAULT '',
    description TEXT NOT NULL DEFAULT '',
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE module_versions (
    id              BIGSERIAL PRIMARY KEY,
    module_id       BIGINT NOT NULL REFERENCES modules (id) ON DELETE CASCADE,
    version         TEXT NOT NULL,
    ref             TEXT NOT NULL,
    min_godot_major INT NOT NULL,
    min_godot_minor INT NOT NULL,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    UNIQUE (module_id, version)
);

CREATE INDEX module_versions_minimum_idx
    ON module_versions (module_id, min_godot_major, min_godot_minor);

CREATE TABLE module_version_requires (
    module_version_id  BIGINT NOT NULL REFERENCES module_versions (id) ON DELETE CASCADE,
    requires_module_id BIGINT NOT NULL REFERENCES modules (id),
    PRIMARY KEY (module_version_id, requires_module_id)
);

CREATE TABLE godot_module_compat (
    godot_major       INT NOT NULL,
    godot_minor       INT NOT NULL,
    module_id         BIGINT NOT NULL REFERENCES modules (id) ON DELETE CASCADE,
    module_version_id BIGINT NOT NULL REFERENCES module_versions (id) ON DELETE CASCADE,
    origin            TEXT NOT NULL CHECK (origin IN ('generated', 'admin')),
    generated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (godot_major, godot_minor, module_id)
);

CREATE TABLE api_tokens (
    id           BIGSERIAL PRIMARY KEY,
    name         TEXT NOT NULL,
    token_hash   BYTEA NOT NULL UNIQUE,
    is_admin     BOOLEAN NOT NULL DEFAULT FALSE,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_used_at TIMESTAMPTZ,
    revoked_at   TIMESTAMPTZ
);
