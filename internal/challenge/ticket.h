// What issuing and opening a sealed verification ticket answer: the issued ticket with its
// expiry, and the two errors that tell the outcomes of a failed opening apart (issuer.h says when
// each is returned).
//
// Thread-safety: values; the errors are immutable after static initialisation.
#pragma once

#include <chrono>
#include <string>

#include "internal/base/error.h"

namespace cvn::challenge {

// "challenge: expired".
extern const Error ErrTicketExpired;
// "challenge: invalid or malformed".
extern const Error ErrTicketInvalid;

using TimePoint = std::chrono::system_clock::time_point;

// An issued ticket.
struct Issued {
  std::string ticket;  // 70 characters
  TimePoint expiry;    // when it stops opening (the ticket holds it to the millisecond)
};

}  // namespace cvn::challenge
