// The interfaces of public progress: where events are recorded and read (`Store`), and the
// per-address leases of the live public progress stream (`Leases`).
//
// `Store` is implemented by the PostgreSQL store; the build pipeline appends and the HTTP API
// reads. `Leases` is implemented by the Redis-backed human-verification store; the HTTP API's
// public progress stream holds one lease per open stream, so that one client address keeps only
// a few streams open across all server processes.
//
// Thread-safety: implementations are shared by every worker and request task and must allow calls
// from any number of threads at once.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/publiclog/kind.h"

namespace cvn::publiclog {

class Store {
 public:
  virtual ~Store() = default;

  // Records one event of `kind` for the job's attempt, numbered after the job's last event. An
  // event is recorded once per job, attempt and kind: a repeat is no error and stores nothing.
  // Fails without storing anything when the kind has no Message ("invalid public log kind"), or
  // when `worker_id` does not hold the job's live lease for `attempt` while the job runs.
  virtual cvn::Status AppendPublicLog(const Context& ctx, std::string_view job_id,
                                      std::string_view worker_id, int attempt,
                                      const Kind& kind) = 0;

  // The job's events numbered above `after`, in order, at most `limit` of them; an empty list
  // when there are none. Fails with "invalid public log cursor or limit" for an `after` below 0
  // or a limit outside 1..256. A reader resumes by passing the last sequence it has seen.
  virtual Result<std::vector<Event>> ReadPublicLogs(const Context& ctx, std::string_view job_id,
                                                    std::int64_t after, int limit) = 0;
};

// Leases of live public progress streams. `subject` is the caller's digest of the client
// address and `stream_id` a random token unique to one stream; both are opaque text here.
//
// Expected use: acquire once before a stream starts (refuse the stream when not granted), renew
// well within the lease time while streaming and end the stream when a renewal reports the lease
// as gone or fails, and release when the stream ends, whatever the reason. A refusal is a result,
// not an error; errors are the backing store's failures.
class Leases {
 public:
  virtual ~Leases() = default;

  // True when the stream was granted a lease.
  virtual Result<bool> AcquireLogStream(const Context& ctx, std::string_view subject,
                                        std::string_view stream_id) = 0;
  // Gives the lease back; releasing a lease that is not held is no error.
  virtual cvn::Status ReleaseLogStream(const Context& ctx, std::string_view subject,
                                       std::string_view stream_id) = 0;
  // True when the lease was still held and has been extended; false once it has run out.
  virtual Result<bool> RenewLogStream(const Context& ctx, std::string_view subject,
                                      std::string_view stream_id) = 0;
};

}  // namespace cvn::publiclog
