// Artifacts: the deliverables of succeeded builds, and the storage interface they are kept behind.
//
// A `Ref` describes one stored artifact. A `Store` keeps artifacts per job: the runner stores each
// deliverable with Put, the HTTP API reads them with Stat and Open, the retention collector removes
// a job's artifacts with Delete. Two back ends implement it: FSStore (files under a directory) and
// S3Store (objects in a bucket). Optional capabilities are found with dynamic_cast:
//   - `Presigner`: hands out download links that go straight to the back end (S3 only);
//   - `Checker`: proves the back end reachable, for start-up and the readiness probe (S3 only).
//
// Job ids and artifact names both follow one pattern (see `validate`), so neither can be empty,
// start with a dot or hold a path separator. Names ending in ".meta.json" are refused as well: the
// file-system store keeps each artifact's record in a file of that name beside it, and a build
// output must never replace another artifact's record. Every operation validates first; an id or
// name that can never name an artifact reads as `ErrArtifactNotFound`.
//
// Errors: `ErrArtifactNotFound` ("artifact not found") means there is no such artifact; callers
// recognise it with Is() through any wrapping. Every other failure is returned as it happened.
// Stores log nothing except where a back end says so.
//
// Thread-safety: stores are shared by all workers and request handlers and may be called from
// any number of threads at once. A job's artifacts are written by one worker, one Put after
// another; readers may run at any time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/time.h"

namespace cvn {
class JsonReader;
class JsonWriter;
}  // namespace cvn

namespace cvn::artifact {

// "artifact not found".
extern const Error ErrArtifactNotFound;

// One stored artifact. Its JSON form has exactly the keys job_id, name, size, sha256 and
// created_at, in that order, none left out when empty; created_at is RFC 3339 in UTC with up to
// nine fraction digits (trailing zeros dropped). The same object is the file-system store's
// sidecar and an element of a job's artifact list.
struct Ref {
  std::string JobID;  // id of the job that produced it
  std::string Name;   // file name of the deliverable, one path component
  std::int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits; empty when an S3 store cannot report it
  Time CreatedAt{};    // when the artifact was stored

  bool operator==(const Ref&) const = default;
};

// Writes `ref` as one JSON object.
void ToJson(JsonWriter& w, const Ref& ref);
// Reads a Ref object's members (used through JsonReader::Get and DecodeJson); unknown members are
// ignored unless the reader is strict.
void FromJson(JsonReader& r, Ref* ref);
// The compact JSON text of `ref`.
std::string EncodeRef(const Ref& ref);
// Decodes JSON text into a Ref (lenient about unknown members). Errors start "invalid JSON" for
// bad syntax or "json: field ..." for a wrong type or a created_at that is not an RFC 3339 time.
Result<Ref> DecodeRef(std::string_view json);

// The content of an opened artifact and its record. The caller owns `body` and closes it.
struct Opened {
  std::unique_ptr<ReadCloser> body;
  Ref ref;
};

// Where artifacts are kept. Every method takes a cancellable context first (the file-system
// store does not consult it).
class Store {
 public:
  virtual ~Store() = default;

  // Removes every artifact of the job. A job without artifacts is deleted successfully.
  virtual Status Delete(const Context& ctx, std::string_view job_id) = 0;
  // The job's artifacts. An unknown job gives an empty list.
  virtual Result<std::vector<Ref>> List(const Context& ctx, std::string_view job_id) = 0;
  // The content as a stream that the caller closes, with its record.
  virtual Result<Opened> Open(const Context& ctx, std::string_view job_id,
                              std::string_view name) = 0;
  // Stores everything `r` yields under the name, replacing an earlier artifact of that name, and
  // returns the new record. Reads `r` once, to its end, with bounded memory.
  virtual Result<Ref> Put(const Context& ctx, std::string_view job_id, std::string_view name,
                          Reader& r) = 0;
  // The record alone.
  virtual Result<Ref> Stat(const Context& ctx, std::string_view job_id, std::string_view name) = 0;
};

// A store whose artifacts can be downloaded through a link straight from the back end.
class Presigner {
 public:
  virtual ~Presigner() = default;
  // A download URL for the artifact, valid for `lifetime`. Does not look the artifact up.
  virtual Result<std::string> PresignGet(const Context& ctx, std::string_view job_id,
                                         std::string_view name,
                                         std::chrono::nanoseconds lifetime) = 0;
};

// A store that can tell whether its back end is reachable.
class Checker {
 public:
  virtual ~Checker() = default;
  // An error when the back end cannot be reached or refuses us.
  virtual Status Check(const Context& ctx) = 0;
};

// The check shared by both stores, run first in every operation; an operation that has only a
// job id passes it as the name too. Both must match "^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$", and
// the name must not end in ".meta.json". Failures wrap ErrArtifactNotFound:
//   artifact not found: invalid job id "<id>"
//   artifact not found: invalid artifact name "<name>"
// (quoted with Quote, format.h).
Status validate(std::string_view job_id, std::string_view name);

}  // namespace cvn::artifact
