-- The catalog frozen for a build.

ALTER TABLE jobs
    ADD COLUMN catalog_snapshot JSONB
        CHECK (catalog_snapshot IS NULL OR jsonb_typeof(catalog_snapshot) = 'object');
