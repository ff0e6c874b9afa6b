// The fixed error values of the build queue and the refusal of an anonymous admission.
//
// Each fixed value is recognised by identity through any wrapping (Is(err, ErrJobNotFound)), so
// producers may put their context around it ("<cause>: invalid job id "<id>"") without hiding it:
//   ErrJobNotFound          "job not found": the store's Get and Update for a missing job; the
//                           log store for an invalid id or a missing log.
//   ErrLeaseLost            "this worker no longer holds the job's lease": the store's Update and
//                           PinBuildSources when the worker no longer holds the job.
//   ErrQueueFull            "the build queue is full": Submit when there is no room; anonymous
//                           admission.
//   ErrIdempotencyConflict  "idempotency key was used for a different build": anonymous admission.
//   ErrNotCancelable        "this build can no longer be canceled": Cancel.
//   ErrUnknownEngineRef     "the catalog records no engine version for this ref": the engine
//                           version lookup, under the lookup's own text.
//
// `AdmissionLimit` travels as the payload of an Error (ToError), found again with
// As<AdmissionLimit>(err), so the HTTP API can answer with the retry time.
//
// Thread-safety: the values are immutable after static initialisation.
#pragma once

#include <string>

#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace cvn::job {

extern const cvn::Error ErrJobNotFound;
extern const cvn::Error ErrLeaseLost;
extern const cvn::Error ErrQueueFull;
extern const cvn::Error ErrIdempotencyConflict;
extern const cvn::Error ErrNotCancelable;
extern const cvn::Error ErrUnknownEngineRef;

// A refused anonymous admission, built by the store.
struct AdmissionLimit {
  // How long until a new submission may be admitted.
  Duration Retry{};
  // Refused because the address already has an unfinished build.
  bool Outstanding = false;

  // "one outstanding build per IP is allowed" when Outstanding is set, otherwise "daily build
  // allowance exhausted", whatever Retry holds.
  std::string Error() const;
  // This value as an Error with the text of Error() and *this as its payload.
  cvn::Error ToError() const;

  friend bool operator==(const AdmissionLimit&, const AdmissionLimit&) = default;
};

}  // namespace cvn::job
