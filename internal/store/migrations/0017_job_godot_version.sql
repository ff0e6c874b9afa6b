-- The engine version a build's ref resolved to when the request was accepted, kept for a request
-- that names the engine by ref alone (a request that names the version carries its id in the
-- spec). NULL for such builds accepted before it was recorded. It refers to no row: a build keeps
-- the version it was built from after that version is deleted, and is never named after another.

ALTER TABLE jobs ADD COLUMN godot_version_id BIGINT;
