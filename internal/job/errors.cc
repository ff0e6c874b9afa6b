/*
 * Gives each fixed error value its one definition, so that Is compares against the same object
 * throughout the program, and turns a refused admission into an Error carrying the struct itself.
 */
#include "internal/job/errors.h"

namespace cvn::job {

// The header's extern declarations give these constants external linkage; without that include,
// namespace-scope const would keep them local.
const cvn::Error ErrJobNotFound = cvn::Error::Sentinel("job not found");
const cvn::Error ErrLeaseLost = cvn::Error::Sentinel("this worker no longer holds the job's lease");
const cvn::Error ErrQueueFull = cvn::Error::Sentinel("the build queue is full");
const cvn::Error ErrIdempotencyConflict =
    cvn::Error::Sentinel("idempotency key was used for a different build");
const cvn::Error ErrNotCancelable = cvn::Error::Sentinel("this build can no longer be canceled");
const cvn::Error ErrUnknownEngineRef =
    cvn::Error::Sentinel("the catalog records no engine version for this ref");

std::string AdmissionLimit::Error() const {
  if (Outstanding) return "one outstanding build per IP is allowed";
  return "daily build allowance exhausted";
}

cvn::Error AdmissionLimit::ToError() const { return cvn::Error::WithPayload(*this, Error()); }

}  // namespace cvn::job
