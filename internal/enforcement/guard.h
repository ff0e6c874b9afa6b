// Strikes and bans of client addresses in an anonymous deployment.
//
// Rejections (failed verifications, refused requests) are counted per address and reason in
// Redis; an address that reaches a reason's threshold within its window earns a strike in
// PostgreSQL, which bans it for 1 h, 24 h or 168 h by the number of its strikes in the last 30
// days (unblocked ones included). Every request checks the ban snapshot in Redis, a hash that
// the writers republish from PostgreSQL after each change and that lapses 15 s after its last
// publication.
//
// Writes (strikes, unblocks, rebuilds) and publications in every server process are ordered by
// one PostgreSQL transaction advisory lock (kBanLock). Each write transaction first purges
// strikes and audit rows older than 30 days and deletes the snapshot, and publishes a fresh one
// after its commit; readers that find no snapshot rebuild it. Within one process, concurrent
// readers that find no snapshot share a single rebuild, so a burst of requests after the
// snapshot lapses does not turn into a queue of transactions deleting each other's fresh
// snapshot. That rebuild is nobody's in particular: it runs on a thread and a context of its own
// (kSharedRebuildTimeout), and each reader, the one that started it included, waits for it only
// as long as its own context lasts, so a reader whose client leaves fails nobody else.
//
// A request is metered, and its refusal reported, whether or not its client stays for the
// answer: Allow works on a context of its own (kAccountingTimeout) that keeps the caller's values
// but not its cancellation, so hanging up right after sending does not dodge the limits.
//
// Keys (E = enforcement prefix, H = `HumanPrefix`):
//   E "rejections:" reason ":" Hash(ip)  sorted set of rejections, scored by Redis time (ms)
//   E "ban-snapshot"                     hash: "ready" "1", ban key -> end of the ban (Redis ms)
//   E "ban:ip:" Hash(ip)                 "1" while the ban lasts
//   E "ban-index"                        set of the ban keys of the last publication
//
// Errors: ErrEnforcementUnavailable when the snapshot is missing and cannot be rebuilt; plain
// errors "invalid IP", "invalid abuse reason" and "invalid unblock" for bad arguments; the
// failures of PostgreSQL and Redis otherwise.
//
// Thread-safety: after set-up the fields are only read; every operation may run from any number
// of threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/enforcement/ban.h"
#include "internal/enforcement/requests.h"
#include "internal/store/pool.h"

namespace cvn::enforcement {

// "abuse enforcement unavailable".
extern const Error ErrEnforcementUnavailable;

// The transaction advisory lock every ban writer and publisher takes.
inline constexpr std::int64_t kBanLock = 716624810002;

// How long the rebuild that readers share may take (as long as start-up gives its own).
inline constexpr Duration kSharedRebuildTimeout = std::chrono::seconds(5);
// How long Allow may take to meter one request, its ban check and report included.
inline constexpr Duration kAccountingTimeout = std::chrono::seconds(5);

class Guard final : public Requests {
 public:
  // The request limits; their client and prefix are also used for bans.
  Redis Limits;
  store::Pool Pool;
  // Prefix of the session keys whose sessions a strike ends.
  std::string HumanPrefix = "cvn:human:v3:";

  Guard() = default;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // Refuses a banned address for the rest of its ban (without touching the limits), otherwise
  // meters the request; a refusal by the limits is reported as "request_rate" and its delay is
  // returned with the report's error, if any. Runs to its end when `ctx` is cancelled (within
  // kAccountingTimeout): a refusal counts whether or not its client stays.
  Result<Duration> Allow(const Context& ctx, std::string_view ip, bool is_download) override;
  // Counts one rejection of `reason` ("verification" or "request_rate"); the one that reaches the
  // threshold records a strike unless a ban is already in force, and ends the address's sessions.
  Status Report(const Context& ctx, std::string_view ip, std::string_view reason);
  // The remaining ban of an address hash, rebuilding a missing snapshot once.
  Result<Duration> checkSubject(const Context& ctx, std::string_view ip_hash);
  // Whether the address hash is banned now.
  Result<bool> CheckSubject(const Context& ctx, std::string_view ip_hash);
  // Republishes the snapshot from PostgreSQL (a write transaction without work).
  Status Rebuild(const Context& ctx);
  // The banned addresses, latest ban end first, at most 200; empty (not an error) when none.
  Result<std::vector<Ban>> List(const Context& ctx);
  // Ends every open ban of the address and records `actor` in the audit, also when nothing was
  // open. Strikes stay and keep counting.
  Status Unblock(const Context& ctx, std::string_view ip, std::string_view actor);

 private:
  struct Flight;
  using Work = std::function<Status(const Context&, store::Tx&)>;
  Status transaction(const Context& ctx, const Work& work);
  Status publish(const Context& ctx);
  Status revoke(const Context& ctx, std::string_view ip_hash);
  // Rebuild, shared by every caller in this process that asks while one is running; none at all
  // when one finished since the caller read `seen` (the count of finished rebuilds). The rebuild
  // runs on rebuilder_; the caller waits for it as long as `ctx` lasts.
  Status SharedRebuild(const Context& ctx, std::uint64_t seen);
  // On rebuilder_: runs the rebuild of `flight` and hands its outcome to every waiter.
  void RunSharedRebuild(const std::shared_ptr<Flight>& flight, const Context& values);
  Result<long long> snapshot(const Context& ctx, std::string_view ip_hash);
  std::string key(std::string_view suffix) const;

  std::mutex mu_;                   // guards the members below
  std::shared_ptr<Flight> flight_;  // the rebuild in progress, if any
  std::uint64_t rebuilds_ = 0;      // rebuilds finished
  Status last_ = OkStatus();        // the outcome of the last one
  // The thread of the latest shared rebuild; joined by the next one (it has handed its outcome
  // on by then) or by the destructor. Declared last, so that it ends before the rest goes.
  std::jthread rebuilder_;  // protected by mu_
};

// The ban length for an address with `prior` strikes in the last 30 days.
Duration BanLength(std::int64_t prior);

}  // namespace cvn::enforcement
