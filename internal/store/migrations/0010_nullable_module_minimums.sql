-- A module version may have no engine floor yet (it needs review); floor major and minor go
-- together.

ALTER TABLE module_versions
    ALTER COLUMN min_godot_major DROP NOT NULL,
    ALTER COLUMN min_godot_minor DROP NOT NULL,
    ADD CONSTRAINT module_versions_minimum_paired
        CHECK ((min_godot_major IS NULL) = (min_godot_minor IS NULL));

DROP INDEX module_versions_minimum_idx;
CREATE INDEX module_versions_minimum_idx
    ON module_versions (module_id, min_godot_major, min_godot_minor)
    WHERE min_godot_major IS NOT NULL;
