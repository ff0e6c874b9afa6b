-- Administrators' own anonymous builds and reset allowances.

ALTER TABLE anonymous_submissions
    ADD COLUMN quota_exempt BOOLEAN NOT NULL DEFAULT false,
    ADD COLUMN usage_reset BOOLEAN NOT NULL DEFAULT false;
