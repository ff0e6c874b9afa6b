// The audit writer: handlers hand audit events to an Auditor, which writes them to the audit log
// in batches from one background task, so that a request never waits for the database on
// account of auditing and is never failed by it.
//
// Append never blocks: when the queue (4096 events) is full the event is dropped, counted and
// logged. Start runs the writer: a batch is written at once when it reaches 256 events, and
// otherwise every second, in one AppendAudit call each; a batch whose write fails is logged and
// dropped, never retried. Every write has its own 10 s deadline, so a hung database cannot stall
// the writer for longer. When Start's context ends, everything still queued is written in one
// final call (also within 10 s) and Start returns.
//
// Shut-down order: the owner ends Start's context only after the HTTP server has drained, so
// that the events of requests finishing during the drain are written too. Events appended after
// Start has returned stay in the queue and are lost.
//
// Ownership: the sink must outlive Start. Thread-safety: Append and Dropped from any thread;
// Start from one task, once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/sync.h"
#include "internal/httpapi/interfaces.h"
#include "internal/logging/logger.h"
#include "internal/store/audit.h"

namespace cvn::httpapi {

inline constexpr std::size_t kAuditQueueCapacity = 4096;
inline constexpr std::size_t kAuditBatchSize = 256;
inline constexpr auto kAuditFlushInterval = std::chrono::seconds(1);
inline constexpr auto kAuditFlushTimeout = std::chrono::seconds(10);

class Auditor {
 public:
  // `sink` may be null: batches are then discarded without a word. `interval` is the flush
  // period (tests shorten it).
  Auditor(AuditSink* sink, logging::Logger log,
          std::chrono::steady_clock::duration interval = kAuditFlushInterval);
  Auditor(const Auditor&) = delete;
  Auditor& operator=(const Auditor&) = delete;

  // Runs the writer until `ctx` ends, then writes what is queued and returns.
  void Start(const Context& ctx);
  // Queues one event without waiting; drops it when the queue is full.
  void Append(store::AuditEvent ev);
  // Events dropped because the queue was full, since construction.
  std::int64_t Dropped() const;
  // True once Start has returned.
  bool Finished() const { return done_.HasBeenNotified(); }

 private:
  void flush(const Context& ctx, std::vector<store::AuditEvent>& batch);

  // Constant after construction.
  AuditSink* const sink_;
  const logging::Logger log_;
  const std::chrono::steady_clock::duration interval_;

  Channel<store::AuditEvent> ch_{kAuditQueueCapacity};
  Notification done_;
  mutable std::mutex mu_;
  std::int64_t dropped_ = 0;  // protected by mu_
};

// The writer start-up builds once, over the store and the process logger.
std::unique_ptr<Auditor> NewAuditor(AuditSink* sink, logging::Logger log);

}  // namespace cvn::httpapi
