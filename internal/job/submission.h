// The records that travel with a submission, and an anonymous user's allowance.
//
// `SubmitOptions` are the options of the queue's Submit; `AnonymousSubmission` is what an
// anonymous build hands to the store's admission (identity, idempotency and the engine repository
// a frozen catalog build uses); `AdmissionStatus` is the allowance the store computes for an
// address and the HTTP API shows.
//
// JSON form of AdmissionStatus, every member always present: "remaining", "outstanding",
// "queued", "capacity", "retry_after" (seconds).
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/base/json.h"

namespace cvn::job {

struct AnonymousSubmission {
  std::string OwnerHash;       // the submitter's owner hash
  std::string IP;              // the client address
  std::string IdempotencyKey;  // replays of the same key give back the job admitted first
  std::string DefaultRepo;     // the configured engine repository, for a frozen catalog build
  bool Administrator = false;  // exempt from the per-address limits

  friend bool operator==(const AnonymousSubmission&, const AnonymousSubmission&) = default;
};

struct SubmitOptions {
  std::optional<AnonymousSubmission> Anonymous;  // present for an anonymous build
  std::optional<std::int64_t> TokenID;           // the submitting API token's id
  // The engine version the request's ref resolved to, when it names the engine by ref alone.
  std::optional<std::int64_t> GodotVersionID;

  friend bool operator==(const SubmitOptions&, const SubmitOptions&) = default;
};

struct AdmissionStatus {
  int Remaining = 0;
  bool Outstanding = false;
  int Queued = 0;
  int Capacity = 0;
  std::int64_t RetryAfter = 0;  // seconds

  friend bool operator==(const AdmissionStatus&, const AdmissionStatus&) = default;
};

void ToJson(JsonWriter& w, const AdmissionStatus& status);
void FromJson(JsonReader& r, AdmissionStatus* status);

}  // namespace cvn::job
