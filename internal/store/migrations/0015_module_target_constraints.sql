-- The platforms, architectures and runtimes a module version builds for; NULL means no
-- restriction. A list that is present must not be empty (cardinality, because array_length of
-- an empty array is NULL, which a check lets through).

ALTER TABLE module_versions
    ADD COLUMN platforms TEXT[],
    ADD COLUMN arches TEXT[],
    ADD COLUMN runtimes TEXT[],
    ADD CONSTRAINT module_versions_targets_non_empty
        CHECK ((platforms IS NULL OR cardinality(platforms) > 0)
               AND (arches IS NULL OR cardinality(arches) > 0)
               AND (runtimes IS NULL OR cardinality(runtimes) > 0)),
    ADD CONSTRAINT module_versions_targets_known
        CHECK ((platforms IS NULL OR platforms <@ ARRAY['linuxbsd', 'windows', 'macos']::TEXT[])
               AND (arches IS NULL OR arches <@ ARRAY['x86_64', 'arm64']::TEXT[])
               AND (runtimes IS NULL OR runtimes <@ ARRAY['standard', 'mono']::TEXT[]));
