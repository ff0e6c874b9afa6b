/*
 * Converts an anonymous allowance to and from JSON; both directions spell out the same five keys,
 * so renaming one means changing both functions.
 */
#include "internal/job/submission.h"

namespace cvn::job {

void ToJson(JsonWriter& w, const AdmissionStatus& s) {
  w.BeginObject()
      .Key("remaining")
      .Int(s.Remaining)
      .Key("outstanding")
      .Bool(s.Outstanding)
      .Key("queued")
      .Int(s.Queued)
      .Key("capacity")
      .Int(s.Capacity)
      .Key("retry_after")
      .Int(s.RetryAfter)
      .EndObject();
}

void FromJson(JsonReader& r, AdmissionStatus* s) {
  // Reads straight into the caller's record instead of building a new one.
  r.Get("remaining", &s->Remaining)
      .Get("outstanding", &s->Outstanding)
      .Get("queued", &s->Queued)
      .Get("capacity", &s->Capacity)
      .Get("retry_after", &s->RetryAfter);
}

}  // namespace cvn::job
