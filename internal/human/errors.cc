/*
 * Defines the sentinel errors of human verification as namespace-scope constants.
 */
#include "internal/human/errors.h"

namespace cvn::human {

const Error ErrVerificationRequired = Error::Sentinel("verification required");
const Error ErrRotationInProgress = Error::Sentinel("rotation already in progress");
// Built from ErrVerificationRequired, which must stay above it: within a file, dynamic
// initialisation follows definition order.
const Error ErrSessionRevoked =
    Error::SentinelAlso("verification required: session revoked", ErrVerificationRequired);
const Error ErrInvalidClientAddress = Error::Sentinel("invalid client address");
const Error ErrEnforcementUnavailable =
    Error::Sentinel("verification enforcement temporarily unavailable");

}  // namespace cvn::human
