/*
 * Drives the channel, Select, notification, wait group, ticker and first-error types with real
 * threads and the steady clock. The tests follow one pattern: set up a state, let another thread
 * or a short timeout change it, then check both the outcome and what was left untouched. Waits
 * that could hang go through a helper with a 2 s limit. Scopes matter throughout, because leaving
 * one joins its jthreads, and several tests rely on that join before they close a channel or read
 * a result. Time checks lean on lower bounds, which a slow machine cannot break.
 */
#include "internal/base/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>
#include <vector>

namespace cvn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs `fn` on a thread and reports whether it finished within `limit`, so that a wait that is
// never woken fails the test instead of hanging it.
template <typename Fn>
bool FinishesWithin(Clock::duration limit, Fn fn) {
  // Shared with the thread because on a timeout this function returns while the thread may still
  // reach Notify, and a plain local would be gone by then.
  auto done = std::make_shared<Notification>();
  std::jthread t([fn = std::move(fn), done]() mutable {
    fn();
    done->Notify();
  });
  bool ok = done->WaitForNotificationWithTimeout(limit);
  // The jthread destructor joins, so without the detach a timeout would be noticed and then block
  // right here.
  if (!ok) t.detach();  // a hung waiter: leak it rather than hang the test binary
  return ok;
}

TEST(ChannelTest, BuffersInOrderUpToCapacity) {
  Channel<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_TRUE(ch.TrySend(3));
  EXPECT_FALSE(ch.TrySend(4)) << "full";
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.TryReceive(), 1);
  // Receive reports on two levels: the outer result fails when the context or deadline ends, and
  // the inner optional is empty once the channel is closed and drained.
  auto r = ch.Receive(Context());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2);
  EXPECT_EQ(ch.TryReceive(), 3);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChannelTest, CloseDrainsThenReportsClosed) {
  Channel<std::string> ch(4);
  ASSERT_TRUE(ch.TrySend("a"));
  ASSERT_TRUE(ch.TrySend("b"));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.TrySend("c"));
  // TrySend only answers false on a closed channel, whether full or closed; Send has to name the
  // reason, so its error is checked for both identity and text.
  Status s = ch.Send(Context(), "c");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrChannelClosed));
  EXPECT_EQ(s.error().Text(), "send on closed channel");

  auto a = ch.Receive(Context());
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, "a");
  auto b = ch.ReceiveUntil(Clock::now() + 1h);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, "b");
  // Two rounds show that the end mark is a lasting state and is not consumed by the first receiver
  // that sees it.
  for (int i = 0; i < 2; ++i) {
    auto end = ch.Receive(Context());
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, std::nullopt) << "closed and drained, every time";
  }
}

TEST(ChannelTest, BlockedCallsWakeOnCancelDeadlineAndClose) {
  // A receiver blocked on an empty channel and a sender blocked on a full one, each woken by a
  // different event; every row must end promptly with the matching outcome.
  struct Row {
    const char* name;
    bool sender;
    const char* event;  // "cancel", "deadline" or "close"
    const Error* want;
  };
  // There is no receive/close row: a closed, empty channel gives a receiver a success holding
  // nullopt, so no error would be recorded to compare.
  const Row rows[] = {
      {"receive/cancel", false, "cancel", &ErrCanceled},
      {"receive/deadline", false, "deadline", &ErrDeadlineExceeded},
      {"send/cancel", true, "cancel", &ErrCanceled},
      {"send/deadline", true, "deadline", &ErrDeadlineExceeded},
      {"send/close", true, "close", &ErrChannelClosed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto ch = std::make_shared<Channel<int>>(1);
    // One slot serves both sides. Filled with 0 it makes the later Send block; left empty it makes
    // Receive block.
    if (row.sender) {
      ASSERT_TRUE(ch->TrySend(0));
    }
    auto [parent, cancel] = WithCancel(Context());
    // The timeout context is derived from the cancellable one, so a single ctx carries both
    // events. Outside the deadline rows it is set to 1h, far beyond the 2 s limit, so that it
    // cannot be what ends the call.
    auto [ctx, release] =
        WithTimeout(parent, std::string_view(row.event) == "deadline" ? 30ms : 1h);
    auto got = std::make_shared<std::optional<Error>>();
    auto entered = std::make_shared<Notification>();
    bool finished = FinishesWithin(2s, [&, ctx = ctx] {
      std::jthread trigger([&] {
        // The event is held back until the blocking call is about to start. It may still fire just
        // before the call blocks, and the expected error is the same in either order. In deadline
        // rows this thread does nothing more.
        entered->WaitForNotification();
        if (std::string_view(row.event) == "cancel") cancel();
        if (std::string_view(row.event) == "close") ch->Close();
      });
      entered->Notify();
      if (row.sender) {
        Status s = ch->Send(ctx, 1);
        if (!s) *got = s.error();
      } else {
        auto r = ch->Receive(ctx);
        if (!r) *got = r.error();
      }
    });
    ASSERT_TRUE(finished);
    ASSERT_TRUE(got->has_value());
    EXPECT_TRUE(Is(**got, *row.want)) << (*got)->Text();
  }
}

TEST(ChannelTest, ReceiveUntilPastDeadline) {
  Channel<int> ch(1);
  auto r = ch.ReceiveUntil(Clock::now() + 20ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  ASSERT_TRUE(ch.TrySend(5));
  auto v = ch.ReceiveUntil(Clock::now() - 1s);
  ASSERT_FALSE(v.has_value()) << "an expired deadline wins even over a buffered value";
}

TEST(ChannelTest, EndedContextWinsOverBufferedValue) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto r = ch.Receive(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(ch.Size(), 1u) << "nothing taken";
}

TEST(ChannelTest, ManyProducersAndConsumersSeeEachValueOnce) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 2000;
  Channel<int> ch(8);
  // One counter per value: producer p sends p * 2000 + i, so producer 3 ends with 7999, the last
  // of the 8000 slots. A lost value leaves a 0 and a duplicate leaves a 2.
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> received{0};
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&] {
        for (;;) {
          auto r = ch.Receive(Context());
          ASSERT_TRUE(r.has_value());
          // An empty inner optional means closed and drained, which is the only normal way out of
          // this loop.
          if (!*r) return;
          seen[**r]++;
          received++;
        }
      });
    }
    {
      // This scope joins the producers before Close runs, so no Send can meet a closed channel and
      // fail its assertion.
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            ASSERT_TRUE(ch.Send(Context(), p * kPerProducer + i).has_value());
          }
        });
      }
    }
    // Must come before the consumers' scope ends: their join waits for loops that return only
    // after the channel is closed.
    ch.Close();
  }
  EXPECT_EQ(received.load(), kProducers * kPerProducer);
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "value " << i;
}

TEST(ChannelTest, OneSlotWakeSignalKeepsOnePendingWakeUp) {
  Channel<std::monostate> wake(1);
  EXPECT_TRUE(wake.TrySend({}));
  EXPECT_FALSE(wake.TrySend({})) << "a second wake-up is dropped, never blocks";
  EXPECT_TRUE(wake.TryReceive().has_value());
  EXPECT_FALSE(wake.TryReceive().has_value());
}

TEST(SelectTest, TakesReadyCaseAndWakesOnLaterEvents) {
  Channel<int> a(1), b(1);
  Notification n;
  std::optional<int> va, vb;
  ASSERT_TRUE(b.TrySend(7));
  // The result is the index of the case that fired, in list order. Only b holds a value, so 1 is
  // the only possible answer.
  auto r = Select(Context(), {a.ReceiveCase(&va), b.ReceiveCase(&vb), n.NotifiedCase()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(vb, 7);
  EXPECT_EQ(b.Size(), 0u);

  // Nothing ready: each source must wake a blocked Select.
  std::jthread sender([&] { ASSERT_TRUE(a.Send(Context(), 3).has_value()); });
  r = Select(Context(), {a.ReceiveCase(&va), b.ReceiveCase(&vb), n.NotifiedCase()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(va, 3);

  std::jthread notifier([&] { n.Notify(); });
  // Both channels are empty again after the earlier takes, so only the notification can end this
  // wait.
  r = Select(Context(), {a.ReceiveCase(&va), b.ReceiveCase(&vb), n.NotifiedCase()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 2u);

  b.Close();
  // Preset to a value, so that finding nullopt afterwards proves Select wrote the end mark into
  // it.
  vb = 1;
  // The notification is left out because it stays ready for good and could be picked instead of b.
  r = Select(Context(), {a.ReceiveCase(&va), b.ReceiveCase(&vb)});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(vb, std::nullopt) << "closed and drained";
}

TEST(SelectTest, ContextEndsTheWaitAndWinsOverReadyCases) {
  Channel<int> ch(1);
  std::optional<int> v;
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  auto r = Select(ctx, {ch.ReceiveCase(&v)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));

  ASSERT_TRUE(ch.TrySend(1));
  auto [done, cancel2] = WithCancel(Context());
  cancel2();
  // The channel is ready and the context has ended, so both could answer; the size check below
  // shows that the losing case had no side effect.
  r = Select(done, {ch.ReceiveCase(&v)});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(ch.Size(), 1u) << "nothing taken";
}

TEST(SelectTest, TickerCaseAndNoStarvation) {
  // Taken before the ticker is built, so the measured time can only be longer than the period,
  // never shorter.
  auto start = Clock::now();
  Ticker t(15ms);
  Channel<int> never(1);
  std::optional<int> v;
  auto r = Select(Context(), {never.ReceiveCase(&v), t.TickCase()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
  EXPECT_GE(Clock::now() - start, 15ms);

  // Two sources that are always ready: both must get their turn.
  Notification x, y;
  x.Notify();
  y.Notify();
  int counts[2] = {0, 0};
  // A Select that favoured the first ready case would give 20 and 0. Only a nonzero count is
  // required of each, not an even split.
  for (int i = 0; i < 20; ++i) {
    auto k = Select(Context(), {x.NotifiedCase(), y.NotifiedCase()});
    ASSERT_TRUE(k.has_value());
    counts[*k]++;
  }
  EXPECT_GT(counts[0], 0);
  EXPECT_GT(counts[1], 0);
}

TEST(NotificationTest, FlipsOnceAndWakesWaiters) {
  Notification n;
  EXPECT_FALSE(n.HasBeenNotified());
  EXPECT_FALSE(n.WaitForNotificationWithTimeout(10ms));
  EXPECT_FALSE(n.WaitForNotificationWithDeadline(Clock::now() - 1s));
  // This context serves twice: here it expires and ends the wait with false, and at the end of the
  // test it is already over when the notification must win.
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_FALSE(n.Wait(ctx));

  // Deliberately a plain int: the read after the wait is free of a data race only because Notify
  // orders the write before it.
  int payload = 0;
  std::jthread t([&] {
    payload = 42;
    n.Notify();
    n.Notify();  // idempotent
  });
  n.WaitForNotification();
  EXPECT_EQ(payload, 42) << "writes before Notify are visible after the wait";
  EXPECT_TRUE(n.HasBeenNotified());
  EXPECT_TRUE(n.WaitForNotificationWithTimeout(0s));
  EXPECT_TRUE(n.Wait(ctx)) << "a notification wins over an ended context";
}

TEST(NotificationTest, WaitWakesOnCancel) {
  Notification n;
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread canceller([&] { cancel(); });
  // Starts as true, so the final false must have come from Wait itself.
  bool result = true;
  ASSERT_TRUE(FinishesWithin(2s, [&, ctx = ctx] { result = n.Wait(ctx); }));
  EXPECT_FALSE(result);
}

TEST(WaitGroupTest, WaitsForEveryDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0s)) << "zero from the start";
  Notification release;
  std::atomic<int> finished{0};
  std::vector<std::jthread> tasks;
  // Counted before any task starts; adding inside the tasks would let a wait see zero too early.
  wg.Add(3);
  for (int i = 0; i < 3; ++i) {
    tasks.emplace_back([&] {
      release.WaitForNotification();
      // Incremented before Done, so once Wait returns the count must already be 3.
      finished++;
      wg.Done();
    });
  }
  EXPECT_FALSE(wg.WaitFor(10ms));
  release.Notify();
  wg.Wait();
  EXPECT_EQ(finished.load(), 3);
  EXPECT_TRUE(wg.WaitFor(0s));
}

TEST(WaitGroupDeathTest, NegativeCounterAborts) {
  // This style runs the death test's child by starting the test binary afresh instead of
  // continuing from a bare fork, which suits a process that uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WaitGroup wg;
  EXPECT_DEATH(wg.Done(), "negative WaitGroup counter");
}

TEST(TickerTest, FirstTickAfterOnePeriod) {
  Ticker slow(1h);
  EXPECT_FALSE(slow.TryTick());

  auto start = Clock::now();
  Ticker t(20ms);
  EXPECT_TRUE(t.Wait(Context()));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_FALSE(t.TryTick()) << "the tick was taken";
}

TEST(TickerTest, MissedTicksAreDroppedAndTheGridKept) {
  auto start = Clock::now();
  // Ticks fall due at about 200, 400 and 600 ms, all before the sleep ends at 660 ms. One is kept
  // and two are dropped.
  Ticker t(200ms);
  // Sleep through several periods on purpose: that is the situation under test.
  std::this_thread::sleep_until(start + 660ms);
  EXPECT_TRUE(t.TryTick()) << "one pending tick";
  EXPECT_FALSE(t.TryTick()) << "the ticks missed meanwhile are dropped";
  ASSERT_TRUE(t.Wait(Context()));
  // The next tick stays on the grid (800 ms), not one period after the late take (860 ms).
  auto at = Clock::now() - start;
  EXPECT_GE(at, 800ms);
  // A ticker that restarted its period at the late take would fire at 860 ms or later, just beyond
  // this bound.
  EXPECT_LT(at, 855ms);
}

TEST(TickerTest, StopAndResetAndContext) {
  Ticker t(10ms);
  t.Stop();
  // Long enough for four periods of 10 ms, so a ticker still running would have ticked.
  auto [ctx, cancel] = WithTimeout(Context(), 40ms);
  EXPECT_FALSE(t.Wait(ctx)) << "a stopped ticker never ticks";
  EXPECT_TRUE(ctx.Done());

  auto start = Clock::now();
  t.Reset(15ms);
  EXPECT_FALSE(t.TryTick()) << "Reset drops the pending tick";
  EXPECT_TRUE(t.Wait(Context()));
  EXPECT_GE(Clock::now() - start, 15ms);

  // Reset on another thread while a Wait is blocked on a long period: the wait follows it.
  Ticker slow(1h);
  // Reset may land before or during the Wait; both must give a tick, since the original period of
  // 1h cannot pass within the limit.
  std::jthread resetter([&] { slow.Reset(10ms); });
  bool ticked = false;
  ASSERT_TRUE(FinishesWithin(2s, [&] { ticked = slow.Wait(Context()); }));
  EXPECT_TRUE(ticked);

  // Moves the next tick out of reach, leaving cancellation as the only thing that can end the next
  // Wait.
  slow.Reset(1h);
  auto [gone, cancel2] = WithCancel(Context());
  std::jthread canceller([&] { cancel2(); });
  bool result = true;
  ASSERT_TRUE(FinishesWithin(2s, [&, gone = gone] { result = slow.Wait(gone); }));
  EXPECT_FALSE(result);
}

TEST(FirstErrorTest, KeepsTheFirstOfConcurrentErrors) {
  FirstError first;
  EXPECT_TRUE(first.Get().has_value());
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  EXPECT_TRUE(first.Wait(ctx).has_value()) << "nothing set before the context ended";

  std::atomic<int> winners{0};
  Status waited;
  // Waits on a context that never ends, so it can return only through one of the Set calls below.
  std::jthread waiter([&] { waited = first.Wait(Context()); });
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < 8; ++i) {
      tasks.emplace_back([&, i] {
        if (first.Set(Error("task " + std::to_string(i) + " failed"))) winners++;
      });
    }
  }
  // The join is needed before reading waited, a plain object that the other thread writes.
  waiter.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_FALSE(first.Get().has_value());
  ASSERT_FALSE(waited.has_value());
  // Which task wins is up to the scheduler, so the test compares the two reported errors with each
  // other rather than with a fixed text.
  EXPECT_TRUE(waited.error().SameAs(first.Get().error()));
  EXPECT_FALSE(first.Set(Error("late")));
  EXPECT_TRUE(first.Get().error().SameAs(waited.error()));
  EXPECT_FALSE(first.Wait(ctx).has_value()) << "a recorded error wins over an ended context";
}

}  // namespace
}  // namespace cvn
