// The statements behind job admission, claiming and outcome writes, shared by the store and by
// the benchmarks that measure the store against the bare statements.
#pragma once

#include <string_view>

namespace cvn::store {

// Admits a job while fewer than $13 jobs have its status; run under the admission lock.
// $1..$12: id, spec, cache_key, status, artifacts, resolved_modules, error, created_at,
// started_at, finished_at, token_id, expires_at; $14: godot_version_id.
inline constexpr std::string_view kAdmitJobSQL =
    "INSERT INTO jobs (id, spec, cache_key, status, artifacts, resolved_modules, error, "
    "created_at, started_at, finished_at, token_id, expires_at, godot_version_id) "
    "SELECT $1::text, $2::jsonb, $3::text, $4::text, $5::jsonb, $6::jsonb, $7::text, "
    "$8::timestamptz, $9::timestamptz, $10::timestamptz, $11::bigint, $12::timestamptz, "
    "$14::bigint "
    "WHERE (SELECT count(*) FROM jobs WHERE status = $4::text) < $13::bigint";

// Leases the lowest claimable job to worker $1 for interval $2, skipping rows other claimers
// hold; returns the claimed columns.
inline constexpr std::string_view kClaimJobSQL =
    "WITH next AS ("
    "SELECT id FROM jobs "
    "WHERE status = 'queued' AND cancel_requested_at IS NULL "
    "AND NOT EXISTS (SELECT 1 FROM execution_attempts e WHERE e.job_id = jobs.id) "
    "ORDER BY id ASC FOR UPDATE SKIP LOCKED LIMIT 1) "
    "UPDATE jobs SET status = 'preparing', worker_id = $1, "
    "lease_until = now() + $2::interval, heartbeat_at = now(), "
    "started_at = COALESCE(jobs.started_at, now()), attempts = jobs.attempts + 1 "
    "FROM next WHERE jobs.id = next.id "
    "RETURNING jobs.id, jobs.spec, jobs.cache_key, jobs.status, jobs.artifacts, "
    "jobs.resolved_modules, jobs.error, jobs.created_at, jobs.started_at, jobs.finished_at, "
    "jobs.token_id, jobs.expires_at, jobs.worker_id, jobs.attempts";

// Writes a job's outcome columns, guarded by worker $9 and attempt $10 when they are not NULL
// and by the absence of an unfinished execution attempt.
inline constexpr std::string_view kUpdateJobSQL =
    "UPDATE jobs SET status = $2, artifacts = $3::jsonb, resolved_modules = $4::jsonb, "
    "error = $5, started_at = $6::timestamptz, finished_at = $7::timestamptz, "
    "expires_at = $8::timestamptz "
    "WHERE id = $1 AND ($9::text IS NULL OR worker_id = $9::text) "
    "AND ($10::int IS NULL OR attempts = $10::int) "
    "AND NOT EXISTS (SELECT 1 FROM execution_attempts e "
    "WHERE e.job_id = jobs.id AND e.outcome IS NULL)";

}  // namespace cvn::store
