/*
 * Creates job records, moves them through a fixed transition table and converts them to and from
 * JSON. New yields a queued record, and SetStatus asks Allowed before it touches any field, so a
 * refused move leaves the record intact. The writing and reading functions share member names only
 * by spelling, so a rename in one must be repeated in the other.
 */
#include "internal/job/job.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string_view>
#include <utility>

namespace cvn::job {
namespace {

// Pointers rather than copies let the table be constexpr: the address of a namespace-scope object
// is a constant expression even when its value is not.
struct Moves {
  const Status* from;
  std::array<const Status*, 3> to;  // unused slots are null
};

// The only moves SetStatus accepts. failed, canceled and expired have none.
constexpr std::array<Moves, 5> kTransitions = {{
    {&kStatusQueued, {&kStatusPreparing, &kStatusCanceled, &kStatusFailed}},
    {&kStatusPreparing, {&kStatusBuilding, &kStatusCanceled, &kStatusFailed}},
    {&kStatusBuilding, {&kStatusPackaging, &kStatusCanceled, &kStatusFailed}},
    {&kStatusPackaging, {&kStatusSucceeded, &kStatusFailed, nullptr}},
    {&kStatusSucceeded, {&kStatusExpired, nullptr, nullptr}},
}};

// Decides from the first row whose source matches. For packaging to canceled, that row's succeeded
// and failed do not match, its null slot is skipped, and the answer is false.
bool Allowed(const Status& from, const Status& to) {
  for (const Moves& m : kTransitions) {
    if (*m.from != from) continue;
    for (const Status* s : m.to) {
      if (s != nullptr && *s == to) return true;
    }
    return false;
  }
  // Reached by statuses without a row, including texts the table does not know.
  return false;
}

// Reads an RFC 3339 member; absent or null leaves *out untouched.
void GetTime(JsonReader& r, std::string_view key, std::optional<Time>* out) {
  // An optional keeps an absent member apart from an empty string, which still goes to the parser
  // and is judged there.
  std::optional<std::string> text;
  r.Get(key, &text);
  if (!text || !r.ok()) return;
  Result<Time> t = ParseRFC3339(*text);
  if (!t) {
    r.Fail(key, t.error().Text());
    return;
  }
  *out = *t;
}

}  // namespace

// The parameter type is written job::Status because the member named Status hides the type inside
// Job.
cvn::Status Job::SetStatus(const job::Status& to, Time at) {
  if (!Allowed(Status, to)) {
    return cvn::Error(
        fmt::format("job {}: cannot move from {} to {}", ID, Status.Text(), to.Text()));
  }
  if (to == kStatusPreparing && !StartedAt) StartedAt = at;
  // succeeded and expired are both terminal, so expiring a job overwrites the time at which it
  // succeeded.
  if (to.Terminal()) FinishedAt = at;
  Status = to;
  return OkStatus();
}

// The same `now` feeds the id and CreatedAt, so the id's first ten characters agree with the
// recorded time. The cache key is computed once; changing Spec afterwards does not refresh it.
Job New(const spec::BuildSpec& spec, Time now) {
  Job job;
  job.ID = NewID(now);
  job.Spec = spec;
  job.CacheKey = spec::CacheKey(spec);
  job.Status = kStatusQueued;
  job.CreatedAt = now;
  return job;
}

void ToJson(JsonWriter& w, const ModuleResolution& m) {
  w.BeginObject()
      .Key("name")
      .String(m.Name)
      .Key("version")
      .String(m.Version)
      .Key("endpoint")
      .String(m.Endpoint)
      .Key("ref")
      .String(m.Ref)
      .Key("commit")
      .String(m.Commit)
      .Key("dest_path")
      .String(m.DestPath)
      .EndObject();
}

void ToJson(JsonWriter& w, const Job& job) {
  w.BeginObject();
  ToJsonMembers(w, job);
  w.EndObject();
}

// Call it between BeginObject and EndObject.
void ToJsonMembers(JsonWriter& w, const Job& job) {
  w.Key("id").String(job.ID).Key("spec");
  spec::ToJson(w, job.Spec);
  w.Key("cache_key").String(job.CacheKey).Key("status").String(job.Status.Text());
  w.OptArray("artifacts", job.Artifacts,
             [](JsonWriter& a, const artifact::Ref& ref) { artifact::ToJson(a, ref); });
  w.OptArray("resolved_modules", job.ResolvedModules,
             [](JsonWriter& a, const ModuleResolution& m) { ToJson(a, m); });
  w.OptString("error", job.Error);
  w.Key("created_at").String(FormatRFC3339Nano(job.CreatedAt));
  if (job.StartedAt) w.Key("started_at").String(FormatRFC3339Nano(*job.StartedAt));
  if (job.FinishedAt) w.Key("finished_at").String(FormatRFC3339Nano(*job.FinishedAt));
  if (job.ExpiresAt) w.Key("expires_at").String(FormatRFC3339Nano(*job.ExpiresAt));
}

std::string ToJsonString(const Job& job) {
  std::string out;
  JsonWriter w(&out);
  ToJson(w, job);
  IgnoreError(w.Finish(), "only NaN or infinities fail, and decoded JSON holds neither");
  return out;
}

void FromJson(JsonReader& r, ModuleResolution* m) {
  r.Get("name", &m->Name)
      .Get("version", &m->Version)
      .Get("endpoint", &m->Endpoint)
      .Get("ref", &m->Ref)
      .Get("commit", &m->Commit)
      .Get("dest_path", &m->DestPath);
}

// Members absent from the input keep whatever *job already held, so pass a fresh Job to get
// defaults for them.
void FromJson(JsonReader& r, Job* job) {
  std::optional<std::string> status;
  r.Get("id", &job->ID)
      .Get("spec", &job->Spec)
      .Get("cache_key", &job->CacheKey)
      .Get("status", &status)
      .Get("artifacts", &job->Artifacts)
      .Get("resolved_modules", &job->ResolvedModules)
      .Get("error", &job->Error);
  // The text is not checked against the known statuses; an unknown one is stored and then has no
  // moves.
  if (status && r.ok()) job->Status = job::Status(*status);
  std::optional<Time> created;
  GetTime(r, "created_at", &created);
  if (created) job->CreatedAt = *created;
  GetTime(r, "started_at", &job->StartedAt);
  GetTime(r, "finished_at", &job->FinishedAt);
  GetTime(r, "expires_at", &job->ExpiresAt);
}

}  // namespace cvn::job
