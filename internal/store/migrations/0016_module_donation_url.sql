-- An optional donation link per module; '' means none.

ALTER TABLE modules ADD COLUMN donation_url TEXT NOT NULL DEFAULT '';
