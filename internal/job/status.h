// The status of a build job.
//
// `Status` is a text kind: the store keeps the text as it is, so a status read back from the
// database may in principle hold any text, and one that is not among the eight below simply has
// no moves. The eight values the system uses, in the order of a job's life:
//
//   queued -> preparing -> building -> packaging -> succeeded -> expired
//   (and failed or canceled on the way)
//
// succeeded, failed, canceled and expired are terminal. Which moves the process itself may make
// is the transition table applied by Job::SetStatus (job.h); the store's own queries make some
// moves that table does not list (a lapsed lease going back to queued, for example).
//
// The constants are constant-initialised, so they may be used from any static initialiser.
//
// Thread-safety: a plain value; copies may be read from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace cvn::job {

class Status {
 public:
  // The empty status, which no job in the system has.
  constexpr Status() = default;
  constexpr explicit Status(std::string_view text) : text_(text) {}

  const std::string& Text() const { return text_; }
  bool empty() const { return text_.empty(); }

  // True for succeeded, failed, canceled and expired.
  bool Terminal() const;

  friend bool operator==(const Status&, const Status&) = default;

 private:
  std::string text_;
};

inline constinit const Status kStatusQueued{"queued"};
inline constinit const Status kStatusPreparing{"preparing"};
inline constinit const Status kStatusBuilding{"building"};
inline constinit const Status kStatusPackaging{"packaging"};
inline constinit const Status kStatusSucceeded{"succeeded"};
inline constinit const Status kStatusFailed{"failed"};
inline constinit const Status kStatusCanceled{"canceled"};
inline constinit const Status kStatusExpired{"expired"};

// The eight statuses above, in that order.
std::span<const Status> AllStatuses();

}  // namespace cvn::job
