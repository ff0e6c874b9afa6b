-- Module version labels parsed for ordering. sv_valid NULL means not examined yet; the server
-- fills these rows at start-up.

ALTER TABLE module_versions
    ADD COLUMN sv_major INT,
    ADD COLUMN sv_minor INT,
    ADD COLUMN sv_patch INT,
    ADD COLUMN sv_pre TEXT,
    ADD COLUMN sv_valid BOOLEAN,
    ADD CONSTRAINT module_versions_semver_complete
        CHECK (sv_valid IS NOT TRUE
               OR (sv_major IS NOT NULL AND sv_minor IS NOT NULL AND sv_patch IS NOT NULL));

CREATE INDEX module_versions_unparsed_idx ON module_versions (id) WHERE sv_valid IS NULL;
