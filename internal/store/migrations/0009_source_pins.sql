-- The engine and module commits a catalog build was pinned to.

ALTER TABLE jobs
    ADD COLUMN source_pins JSONB
        CHECK (source_pins IS NULL OR jsonb_typeof(source_pins) = 'object');
