/*
 * Decides which job ids and artifact names are acceptable, and turns records into JSON and back.
 * Nothing here touches storage, so every back end can share one naming rule and one record format.
 * EncodeRef and DecodeRef handle whole texts by running ToJson and FromJson over a writer or
 * reader.
 */
#include "internal/artifact/artifact.h"

#include <re2/re2.h>

#include <string>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace cvn::artifact {

const Error ErrArtifactNotFound = Error::Sentinel("artifact not found");

namespace {

// Compiled once, on first use, and shared by both stores.
const RE2& NamePattern() {
  // One letter or digit plus up to 127 further characters allows lengths 1 to 128. "a/b" fails
  // because neither class holds a slash, and ".." fails on its first character.
  static const RE2 pattern("^[A-Za-z0-9][A-Za-z0-9._+-]{0,127}$");
  return pattern;
}

constexpr std::string_view kSidecarSuffix = ".meta.json";

bool ValidName(std::string_view s) { return RE2::FullMatch(s, NamePattern()); }

}  // namespace

Status validate(std::string_view job_id, std::string_view name) {
  if (!ValidName(job_id)) {
    return Error::WithCause("artifact not found: invalid job id " + Quote(job_id),
                            ErrArtifactNotFound);
  }
  if (!ValidName(name) || name.ends_with(kSidecarSuffix)) {
    return Error::WithCause("artifact not found: invalid artifact name " + Quote(name),
                            ErrArtifactNotFound);
  }
  return OkStatus();
}

void ToJson(JsonWriter& w, const Ref& ref) {
  w.BeginObject()
      .Key("job_id")
      .String(ref.JobID)
      .Key("name")
      .String(ref.Name)
      .Key("size")
      .Int(ref.Size)
      .Key("sha256")
      .String(ref.SHA256)
      .Key("created_at")
      .String(FormatRFC3339Nano(ref.CreatedAt))
      .EndObject();
}

void FromJson(JsonReader& r, Ref* ref) {
  std::optional<std::string> created_at;
  r.Get("job_id", &ref->JobID)
      .Get("name", &ref->Name)
      .Get("size", &ref->Size)
      .Get("sha256", &ref->SHA256)
      .Get("created_at", &created_at);
  // Without the key, CreatedAt keeps the value it had on entry. Testing ok() first leaves an
  // earlier member's error as the one reported.
  if (created_at && r.ok()) {
    Result<Time> t = ParseRFC3339(*created_at);
    if (!t) {
      r.Fail("created_at", t.error().Text());
      return;
    }
    ref->CreatedAt = *t;
  }
}

std::string EncodeRef(const Ref& ref) {
  std::string out;
  JsonWriter w(&out);
  ToJson(w, ref);
  IgnoreError(w.Finish(), "only NaN or infinities fail, and a Ref holds no double");
  return out;
}

Result<Ref> DecodeRef(std::string_view json) {
  Ref ref;
  CVN_RETURN_IF_ERROR(DecodeJson(json, &ref, /*strict=*/false));
  return ref;
}

}  // namespace cvn::artifact
