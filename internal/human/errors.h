// The fixed errors of human-verification sessions, recognised with Is() through any wrapping;
// sessions.h says which operation returns which and how callers read them.
//
// Thread-safety: the values are immutable after static initialisation.
#pragma once

#include "internal/base/error.h"

namespace cvn::human {

// "verification required".
extern const Error ErrVerificationRequired;
// "rotation already in progress": the refresh token was rotated less than 10 s ago.
extern const Error ErrRotationInProgress;
// "verification required: session revoked": an already rotated refresh token came back and the
// session has been deleted. Is(err, ErrVerificationRequired) holds for it.
extern const Error ErrSessionRevoked;
// "invalid client address".
extern const Error ErrInvalidClientAddress;
// "verification enforcement temporarily unavailable": the ban snapshot is not ready, so a mint
// cannot check bans.
extern const Error ErrEnforcementUnavailable;

}  // namespace cvn::human
