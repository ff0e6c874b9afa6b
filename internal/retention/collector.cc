#include "internal/retention/collector.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/sync.h"

namespace cvn::retention {
namespace {

Config WithDefaults(Config cfg) {
  if (cfg.Batch < 1) cfg.Batch = kDefaultBatch;
  if (cfg.Interval < Duration(1)) cfg.Interval = kDefaultInterval;
  return cfg;
}

Time Now() { return std::chrono::system_clock::now(); }

Time ModTime(const struct stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The names in `dir`, sorted. A missing directory gives none and no error.
cvn::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  cvn::Result<std::vector<std::string>> names = ListDir(dir);
  if (!names && Is(names.error(), ErrNotExist)) return std::vector<std::string>{};
  return names;
}

}  // namespace

Collector::Collector(Config cfg) : cfg_(WithDefaults(std::move(cfg))), log_(cfg_.Log) {}

std::unique_ptr<Collector> New(Config cfg) { return std::make_unique<Collector>(std::move(cfg)); }

cvn::Status Collector::Run(const Context& ctx) {
  Ticker ticker(cfg_.Interval);
  for (;;) {
    if (!ticker.Wait(ctx)) {
      if (cvn::Status end = ctx.Err(); !end) return end;
      continue;
    }
    Result counts;
    if (cvn::Status s = Collect(ctx, &counts); !s && !ctx.Done()) {
      log_.Error("retention pass failed", {{"error", s.error()}});
    }
  }
}

cvn::Status Collector::Collect(const Context& ctx, Result* counts) {
  *counts = Result{};
  if (cfg_.Lock) {
    bool ran = false;
    CVN_RETURN_IF_ERROR(cfg_.Lock->WithGCLock(
        ctx, [this, counts](const Context& locked) { return collectLocked(locked, counts); },
        &ran));
    if (!ran) log_.Debug("skipped a retention pass: another replica holds the lock");
  } else {
    CVN_RETURN_IF_ERROR(collectLocked(ctx, counts));
  }

  CVN_ASSIGN_OR_RETURN(counts->LogsRemoved, pruneLogs(Now()));

  if (counts->Expired > 0 || counts->LogsRemoved > 0 || counts->AuditRemoved > 0) {
    log_.Info("retention pass", {{"expired", counts->Expired},
                                 {"logs_removed", counts->LogsRemoved},
                                 {"audit_removed", counts->AuditRemoved}});
  }
  return OkStatus();
}

cvn::Status Collector::collectLocked(const Context& ctx, Result* counts) {
  if (!cfg_.Jobs) return OkStatus();
  const Time now = Now();
  CVN_RETURN_IF_ERROR(ExpireDue(ctx, now, counts));
  if (cfg_.AuditTTL > Duration::zero()) {
    std::int64_t removed = 0;
    cvn::Status pruned = cfg_.Jobs->PruneAudit(ctx, now - cfg_.AuditTTL, cfg_.Batch, &removed);
    counts->AuditRemoved += removed;
    if (!pruned) return pruned;
  }
  return OkStatus();
}

// Jobs whose artifacts cannot be deleted stay due and come back on every query, ahead of later
// ones. Were they taken from the batch, Batch of them would stop all expiry for good; so they are
// set aside for this pass, and the next query asks for the set-aside jobs again plus as many new
// ones as there is room for, or as were set aside if that is more. When everything a query
// brings is stuck the query doubles, so a pass over many stuck jobs costs a few queries.
cvn::Status Collector::ExpireDue(const Context& ctx, Time now, Result* counts) {
  std::int64_t room = cfg_.Batch;           // jobs this pass may still expire
  std::int64_t stuck = 0;                   // jobs set aside: their artifacts stay
  std::unordered_set<std::string> handled;  // every job this pass has looked at
  for (;;) {
    const std::int64_t want = stuck + std::max(room, stuck);
    const int limit = static_cast<int>(std::min<std::int64_t>(want, INT_MAX));
    CVN_ASSIGN_OR_RETURN(std::vector<job::Job> due, cfg_.Jobs->DueForExpiry(ctx, now, limit));

    bool any_new = false;
    for (const job::Job& j : due) {
      if (!handled.insert(j.ID).second) continue;
      any_new = true;
      CVN_RETURN_IF_ERROR(ctx.Err());

      if (cfg_.Artifacts) {
        if (cvn::Status deleted = cfg_.Artifacts->Delete(ctx, j.ID); !deleted) {
          log_.Error("could not delete a job's artifacts; it stays due",
                     {{"job", j.ID}, {"error", deleted.error()}});
          ++stuck;
          continue;
        }
      }
      if (cvn::Status removed = cfg_.Logs.Remove(j.ID); !removed) {
        log_.Warn("could not remove a job's log file", {{"job", j.ID}, {"error", removed.error()}});
      }
      cvn::Result<bool> changed = cfg_.Jobs->MarkExpired(ctx, j.ID, now);
      if (!changed) return Wrap(changed.error(), fmt::format("mark {} expired", j.ID));
      if (*changed) ++counts->Expired;
      if (--room == 0) return OkStatus();
    }
    // Done when the due jobs have run out, or when nothing new came back (a store that keeps
    // returning jobs it no longer moves must not keep the pass going).
    if (!any_new || static_cast<std::int64_t>(due.size()) < limit) return OkStatus();
  }
}

cvn::Result<std::int64_t> Collector::pruneLogs(Time now) {
  const std::string& dir = cfg_.Logs.Dir;
  if (cfg_.LogTTL <= Duration::zero() || dir.empty()) return std::int64_t{0};
  cvn::Result<std::vector<std::string>> names = ReadDirNames(dir);
  if (!names) return Wrap(names.error(), "read the log directory");

  const Time cutoff = now - cfg_.LogTTL;
  std::int64_t removed = 0;
  for (const std::string& name : *names) {
    if (!std::string_view(name).ends_with(".log")) continue;
    const std::string file = dir + "/" + name;
    // lstat: a link named like a log file is judged, and removed, as the link itself.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (ModTime(st) > cutoff) continue;
    if (::unlink(file.c_str()) != 0) {
      log_.Warn("could not remove an old log file",
                {{"file", name}, {"error", ErrnoError("remove", file, errno)}});
      continue;
    }
    ++removed;
  }
  return removed;
}

}  // namespace cvn::retention
