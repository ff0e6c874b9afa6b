// Job identifiers.
//
// An identifier is 26 characters of Crockford base32 in upper case (alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ"): the first 10 encode the low 50 bits of the submission time
// in milliseconds since the Unix epoch, most significant 5 bits first; the last 16 encode 80 bits
// from the secure random source, taken from the most significant bit of the first byte on. Ids
// of different milliseconds therefore sort as text in time order, which is the order the queue
// claims jobs in; ids made within the same millisecond share their first 10 characters and are
// not ordered among themselves.
//
// A failing random source is not an error a caller could handle: the process cannot make a job
// id that is both unique and unguessable, so it logs "job: cannot read random bytes for a job ID:
// <cause>" and aborts.
//
// Thread-safety: may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cvn::job {

// A new identifier for a job submitted at `now`.
std::string NewID(Time now);

// Whether `id` has the form NewID gives: exactly 26 characters of the upper-case Crockford
// alphabet. Callers refuse anything else before it reaches a query, a path or a log line.
bool ValidID(std::string_view id);

// Internal step, exposed for tests: NewID with the random bytes taken from `random`, which is
// asked for 10 bytes. Anything but exactly 10 bytes is a failure of the source.
using RandomSource = std::function<Result<std::string>(std::size_t n)>;
std::string NewIDFrom(Time now, const RandomSource& random);

}  // namespace cvn::job
