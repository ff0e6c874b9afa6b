-- Indexes of the build browser. The expressions are those of the job listing query, character
-- for character, so that the planner can use them.

CREATE INDEX jobs_succeeded_recent_idx ON jobs (id DESC) WHERE status = 'succeeded';
CREATE INDEX jobs_owner_hash_idx ON jobs (owner_hash) WHERE owner_hash <> '';
CREATE INDEX jobs_spec_platform_idx ON jobs ((spec->>'platform'));
CREATE INDEX jobs_spec_arch_idx ON jobs ((spec->>'arch'));
CREATE INDEX jobs_spec_target_idx ON jobs ((spec->>'target'));
CREATE INDEX jobs_spec_godot_ref_idx ON jobs ((spec->>'godot_ref'));
CREATE INDEX jobs_spec_runtime_idx ON jobs ((COALESCE(spec->>'runtime','standard')));
CREATE INDEX jobs_spec_precision_idx ON jobs ((COALESCE(spec->>'precision','single')));
CREATE INDEX jobs_spec_modules_idx ON jobs USING GIN ((spec->'modules') jsonb_path_ops);
