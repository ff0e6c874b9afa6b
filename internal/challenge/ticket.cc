/*
 * Gives the header's two extern error constants their single definition and text.
 */
#include "internal/challenge/ticket.h"

namespace cvn::challenge {

const Error ErrTicketExpired = Error::Sentinel("challenge: expired");
const Error ErrTicketInvalid = Error::Sentinel("challenge: invalid or malformed");

}  // namespace cvn::challenge
