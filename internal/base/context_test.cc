/*
 * Exercises Context through its public calls: how cancellation and deadlines pass from parent to
 * child, how values outlive both, who holds the right to cancel, and when OnCancel callbacks run.
 * Short deadlines of tens of milliseconds are set against waits of seconds, so the results do not
 * hang on exact timing.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace cvn {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundIsNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  // A Status that holds a value means success, so a live context's Err() has one and a finished
  // context's does not.
  EXPECT_TRUE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(ContextTest, CancelPropagatesToDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  // WithValue makes no cancellation node of its own: it shares the child's, so cancelling the
  // child ends this context too.
  Context valued = WithValue(child, "k", 7);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());

  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  ASSERT_FALSE(sibling.Err().has_value());
  EXPECT_EQ(sibling.Err().error().Text(), "context canceled");
  EXPECT_TRUE(Is(Wrap(sibling.Err().error(), "claim job"), ErrCanceled));
  cancel_parent();  // idempotent
}

TEST(ContextTest, DeadlineFiresCallbacksAndReportsExceeded) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  std::atomic<bool> fired{false};
  // Declared after `fired`, so it is destroyed first; its Stop waits out a running callback before
  // the flag goes away.
  CancelCallback cb = ctx.OnCancel([&] { fired = true; });
  ASSERT_TRUE(ctx.Deadline().has_value());
  // Returns true once the deadline has passed, which may be before the timer thread has called
  // Cancel and run the callback.
  EXPECT_TRUE(ctx.WaitFor(5s));
  // The timer thread runs the callback; wait for it without sleeping blindly.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(ctx.Err().error().Text(), "context deadline exceeded");
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(Is(ctx.Err().error(), ErrDeadlineExceeded)) << "first reason stays";
}

TEST(ContextTest, TimeoutOwnerCancelsAtScopeEndUnlessReleased) {
  Context scoped, released, replaced;
  CancelFunc handed_over, shared;
  {
    auto [ctx, owner] = WithTimeout(Context(), 1h);
    scoped = ctx;
    shared = owner.Func();
    auto [other, other_owner] = WithTimeout(Context(), 1h);
    released = other;
    handed_over = other_owner.Release();
    auto [old_ctx, reused] = WithDeadline(Context(), Context::Clock::now() + 1h);
    replaced = old_ctx;
    // Move assignment first cancels the context `reused` held, then takes over the function and
    // leaves `owner` empty, so `owner`'s destructor cancels nothing.
    reused = std::move(owner);
    EXPECT_TRUE(replaced.Done()) << "taking over another owner cancels the one it held";
    EXPECT_FALSE(scoped.Done()) << "the moved owner cancels once, when its new holder ends";
  }
  EXPECT_TRUE(scoped.Done());
  EXPECT_TRUE(Is(scoped.Err().error(), ErrCanceled));
  EXPECT_FALSE(released.Done()) << "a released function is the new holder's to call";
  handed_over();
  EXPECT_TRUE(released.Done());
  shared();  // a copy of an already-called function is harmless
}

TEST(ContextTest, ChildInheritsEarlierParentDeadline) {
  auto [parent, cp] = WithTimeout(Context(), 20ms);
  // The hour asked for is cut to the parent's 20 ms when the child is made.
  auto [child, cc] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(Is(child.Err().error(), ErrDeadlineExceeded));
}

TEST(ContextTest, WithoutCancelKeepsValuesDropsCancellation) {
  auto [parent, cancel] = WithTimeout(WithValue(Context(), "api-token", std::string("t1")), 1h);
  Context detached = WithoutCancel(parent);
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  // The lookup climbs the parent links, which WithoutCancel keeps although it drops the link to
  // the parent's cancellation.
  ASSERT_NE(detached.ValueAs<std::string>("api-token"), nullptr);
  EXPECT_EQ(*detached.ValueAs<std::string>("api-token"), "t1");
  EXPECT_EQ(detached.Value("missing"), nullptr);
  auto [limited, c2] = WithTimeout(detached, 10ms);
  EXPECT_TRUE(limited.WaitFor(5s));
}

TEST(ContextTest, OnCancelRunsInlineWhenDoneAndNotAfterStop) {
  auto [ctx, cancel] = WithCancel(Context());
  int runs = 0;
  {
    CancelCallback cb = ctx.OnCancel([&] { ++runs; });
    EXPECT_TRUE(cb.Stop());
  }
  cancel();
  EXPECT_EQ(runs, 0);
  // On a finished context the callback runs inside OnCancel and the returned handle is empty.
  CancelCallback late = ctx.OnCancel([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

TEST(ContextTest, SleepForEndsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto start = Context::Clock::now();
  Status s = SleepFor(ctx, 10s);
  EXPECT_FALSE(s.has_value());
  // Well under the 10 s asked for, yet wide enough for a slow machine.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(SleepFor(Context(), 1ms).has_value());
}

}  // namespace
}  // namespace cvn
