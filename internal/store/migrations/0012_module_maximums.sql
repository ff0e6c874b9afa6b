-- Engine ceilings of module versions, and bounds suggested by discovery for review.

ALTER TABLE module_versions
    ADD COLUMN max_godot_major INT,
    ADD COLUMN max_godot_minor INT,
    ADD CONSTRAINT module_versions_maximum_shaped
        CHECK (max_godot_minor IS NULL OR max_godot_major IS NOT NULL),
    ADD CONSTRAINT module_versions_bounds_ordered
        CHECK (max_godot_major IS NULL OR min_godot_major IS NULL
               OR max_godot_major > min_godot_major
               OR (max_godot_major = min_godot_major
                   AND (max_godot_minor IS NULL OR max_godot_minor >= min_godot_minor)));

DROP INDEX module_versions_minimum_idx;
CREATE INDEX module_versions_minimum_idx
    ON module_versions (module_id, min_godot_major, min_godot_minor)
    INCLUDE (max_godot_major, max_godot_minor)
    WHERE min_godot_major IS NOT NULL;

CREATE TABLE module_version_suggestions (
    id                BIGSERIAL PRIMARY KEY,
    module_version_id BIGINT NOT NULL REFERENCES module_versions (id) ON DELETE CASCADE,
    min_godot_major   INT,
    min_godot_minor   INT,
    max_godot_major   INT,
    max_godot_minor   INT,
    confidence        TEXT NOT NULL CHECK (confidence IN ('weak', 'strong')),
    source            TEXT NOT NULL,
    location          TEXT NOT NULL,
    excerpt           TEXT NOT NULL,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    dismissed_at      TIMESTAMPTZ,
    UNIQUE (module_version_id, source, location),
    CONSTRAINT module_version_suggestions_minimum_paired
        CHECK ((min_godot_major IS NULL) = (min_godot_minor IS NULL)),
    CONSTRAINT module_version_suggestions_not_empty
        CHECK (min_godot_major IS NOT NULL OR max_godot_major IS NOT NULL),
    CONSTRAINT module_version_suggestions_maximum_shaped
        CHECK (max_godot_minor IS NULL OR max_godot_major IS NOT NULL),
    CONSTRAINT module_version_suggestions_bounds_ordered
        CHECK (max_godot_major IS NULL OR min_godot_major IS NULL
               OR max_godot_major > min_godot_major
               OR (max_godot_major = min_godot_major
                   AND (max_godot_minor IS NULL OR max_godot_minor >= min_godot_minor)))
);

CREATE INDEX module_version_suggestions_pending_idx
    ON module_version_suggestions (module_version_id)
    WHERE dismissed_at IS NULL;
