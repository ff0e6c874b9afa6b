// The record of one build job and its JSON form.
//
// A `Job` is created queued by `New` when a build is submitted, claimed by a worker (the store
// moves it to preparing), moved along its status table with `SetStatus` while it runs, and ends
// succeeded, failed or canceled; a succeeded job expires when its artifacts are removed. Records
// are plain values: the queue and the store pass copies around; nothing shares one.
//
// JSON form, members in this order: "id", "spec", "cache_key", "status", "artifacts" (left out
// when empty), "resolved_modules" (left out when empty), "error" (left out when empty),
// "created_at", "started_at", "finished_at", "expires_at" (the last three left out when absent).
// Times are RFC 3339 in UTC with as many fraction digits as they need, up to nine. TokenID,
// GodotVersionID, OwnerHash, WorkerID, CancelRequested and Attempts are never written: the store
// keeps them in its own columns.
//
// Thread-safety: plain values; the functions are pure apart from NewID's random bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/artifact/artifact.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/time.h"
#include "internal/job/errors.h"
#include "internal/job/id.h"
#include "internal/job/status.h"
#include "internal/spec/spec.h"

namespace cvn::job {

// One module as it was built for a job. Every member is always present in JSON.
struct ModuleResolution {
  std::string Name;      // "name"
  std::string Version;   // "version": the catalog version label
  std::string Endpoint;  // "endpoint": the module's git endpoint
  std::string Ref;       // "ref": the ref that was resolved
  std::string Commit;    // "commit": the full commit id
  std::string DestPath;  // "dest_path": the module's path in the engine tree

  friend bool operator==(const ModuleResolution&, const ModuleResolution&) = default;
};

struct Job {
  std::string ID;
  spec::BuildSpec Spec;  // the build request as submitted
  std::string CacheKey;  // the spec's cache key, computed at submission
  job::Status Status;
  std::vector<artifact::Ref> Artifacts;           // in the order the runner returned them
  std::vector<ModuleResolution> ResolvedModules;  // the modules as built
  std::string Error;                              // failure text of a failed or canceled job
  std::optional<std::int64_t> TokenID;            // the submitting API token, when there is one
  // The engine version a request naming the engine by ref alone resolved to when it was
  // accepted; absent for a request that named the version (the spec carries its id) and for
  // jobs accepted before it was recorded.
  std::optional<std::int64_t> GodotVersionID;
  std::string OwnerHash;           // owner hash of an anonymous build (64 lower-case hex digits)
  Time CreatedAt{};                // submission time
  std::optional<Time> StartedAt;   // first start of preparation
  std::optional<Time> FinishedAt;  // when a terminal status was reached
  std::string WorkerID;  // the worker that holds (or last held) the lease; filled by the claim
  bool CancelRequested = false;  // carried along; nothing in the system fills or reads it
  int Attempts = 0;  // claims so far; the claim increments it, so the first run is attempt 1
  std::optional<Time> ExpiresAt;  // when the artifacts expire

  // Applies one move of the transition table:
  //   queued -> preparing, canceled, failed
  //   preparing -> building, canceled, failed
  //   building -> packaging, canceled, failed
  //   packaging -> succeeded, failed
  //   succeeded -> expired
  // and nothing else (no status moves to itself). A refused move returns "job <job>: cannot move
  // from <current> to <requested>" and changes nothing. Moving to preparing sets
  // StartedAt when it is absent; moving to a terminal status sets FinishedAt to `at`, replacing
  // an earlier value.
  cvn::Status SetStatus(const job::Status& to, Time at);

  friend bool operator==(const Job&, const Job&) = default;
};

// A queued job for `spec` submitted at `now`: a new id, the spec's cache key, created at `now`.
Job New(const spec::BuildSpec& spec, Time now);

// The JSON forms (see the file comment). FromJson reads what ToJson writes; a time that is not
// RFC 3339 is refused with the member's name.
void ToJson(JsonWriter& w, const Job& job);
// The members of ToJson without the braces around them, for a view that adds members of its own.
void ToJsonMembers(JsonWriter& w, const Job& job);
void ToJson(JsonWriter& w, const ModuleResolution& module);
std::string ToJsonString(const Job& job);
void FromJson(JsonReader& r, Job* job);
void FromJson(JsonReader& r, ModuleResolution* module);

}  // namespace cvn::job
