/*
 * Decides by comparing text, so an empty or unknown status counts as not terminal.
 */
#include "internal/job/status.h"

#include <array>

namespace cvn::job {

bool Status::Terminal() const {
  return *this == kStatusSucceeded || *this == kStatusFailed || *this == kStatusCanceled ||
         *this == kStatusExpired;
}

std::span<const Status> AllStatuses() {
  // Static, so the returned span stays valid after the call.
  static const std::array<Status, 8> all = {
      kStatusQueued,    kStatusPreparing, kStatusBuilding, kStatusPackaging,
      kStatusSucceeded, kStatusFailed,    kStatusCanceled, kStatusExpired,
  };
  return all;
}

}  // namespace cvn::job
