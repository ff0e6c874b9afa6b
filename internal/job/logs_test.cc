#include "internal/job/logs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/sync.h"
#include "internal/job/errors.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::job {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The file's text cut at line feeds (each line must end with one).
std::vector<std::string> FileLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t lf = text.find('\n');
    EXPECT_NE(lf, std::string_view::npos) << "unterminated last line";
    if (lf == std::string_view::npos) break;
    lines.emplace_back(text.substr(0, lf));
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<std::string> Retained(LogBuffer& buf) { return buf.Subscribe().Backlog; }

// Every line that is pending on `ch` now, and whether the channel turned out closed and drained.
std::vector<std::string> Drain(LogChannel& ch) {
  std::vector<std::string> out;
  while (auto line = ch.TryReceive()) out.push_back(*line);
  return out;
}

std::string Line(std::uint64_t n) { return fmt::format("line {}", n); }

// --- the tail and the line splitting ----------------------------------------------------------

TEST(LogBufferTest, RetainsTheLastCapacityLines) {
  struct Case {
    int capacity;
    int lines;
    std::size_t want_size;
  };
  // Block boundaries (256 lines) are where the retained tail changes blocks.
  const Case cases[] = {{3, 4, 3},          {3, 1000, 3},    {0, 5000, 4096}, {-1, 10, 10},
                        {256, 256, 256},    {256, 257, 256}, {257, 513, 257}, {300, 1000, 300},
                        {4096, 4095, 4095}, {1, 600, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("capacity {} after {} lines", c.capacity, c.lines));
    auto buf = NewLogBuffer(c.capacity);
    for (int i = 0; i < c.lines; ++i) buf->Append(Line(i));
    std::vector<std::string> got = Retained(*buf);
    ASSERT_EQ(got.size(), c.want_size);
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i], Line(c.lines - c.want_size + i));
    }
  }
}

TEST(LogBufferTest, CapacityThreeBacklogThenOnlyLaterLines) {
  auto buf = NewLogBuffer(3);
  for (const char* l : {"a", "b", "c", "d"}) buf->Append(l);
  LogSubscription sub = buf->Subscribe();
  EXPECT_EQ(sub.Backlog, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(sub.Lines->TryReceive(), std::nullopt);
  buf->Append("e");
  EXPECT_EQ(Drain(*sub.Lines), std::vector<std::string>{"e"});
  EXPECT_FALSE(sub.Lines->Drained());
}

TEST(LogBufferTest, WritesAreSplitIntoLinesAndMirroredInTheFile) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  };
  const std::string long_line(kMaxLogLine, 'x');
  const std::vector<Case> cases = {
      {"pieces joined, CRLF, last line at close", {"ab", "c\r\nd"}, {"abc", "d"}},
      {"only one carriage return goes", {"x\r\r\n"}, {"x\r"}},
      {"carriage return and line feed in separate writes", {"a\r", "\nb\r"}, {"a", "b"}},
      {"empty lines are lines", {"\n\n", "\r\n"}, {"", "", ""}},
      {"empty write", {""}, {}},
      {"carriage return inside a line stays", {"50%\r100%\n"}, {"50%\r100%"}},
      {"a line of exactly the limit stays whole", {long_line + "\n"}, {long_line}},
      {"the limit plus CRLF stays whole", {long_line + "\r\n"}, {long_line}},
      {"one byte past the limit is cut", {long_line + "y\n"}, {long_line, "y"}},
      {"a line of exactly the limit over several writes stays whole",
       {long_line.substr(0, 100), long_line.substr(100), "\n", "next\n"},
       {long_line, "next"}},
      {"the cut happens across writes",
       {long_line.substr(0, 100), long_line.substr(100), "yz"},
       {long_line, "yz"}},
      {"a runaway line is cut again and again",
       {std::string(3 * kMaxLogLine + 5, 'r')},
       {std::string(kMaxLogLine, 'r'), std::string(kMaxLogLine, 'r'), std::string(kMaxLogLine, 'r'),
        "rrrrr"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogStore store{dir.path()};
    auto file = store.Create("job1");
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    auto buf = NewLogBufferWithSink(0, std::move(*file));
    for (const std::string& w : c.writes) buf->Write(w);
    buf->Close();
    EXPECT_EQ(Retained(*buf), c.want);
    std::string want_file;
    for (const std::string& l : c.want) want_file += l + "\n";
    EXPECT_EQ(ReadFile(dir.path() + "/job1.log"), want_file);
    EXPECT_TRUE(buf->SinkErr().has_value());
  }
}

TEST(LogBufferTest, NothingIsTakenAfterClose) {
  auto buf = NewLogBuffer(10);
  buf->Write("a\npartial");
  buf->Close();
  buf->Append("late");
  buf->Write("later\n");
  buf->Close();
  EXPECT_EQ(Retained(*buf), (std::vector<std::string>{"a", "partial"}));
}

// --- subscribers ------------------------------------------------------------------------------

TEST(LogBufferTest, SubscribersJoiningMidRunGetTheTailThenEveryLaterLine) {
  auto buf = NewLogBuffer(100);
  for (int i = 0; i < 10; ++i) buf->Append(Line(i));
  LogSubscription a = buf->Subscribe();
  for (int i = 10; i < 15; ++i) buf->Append(Line(i));
  LogSubscription b = buf->Subscribe();
  buf->Write("line 15\nline 16\nline 1");
  buf->Write("7\n");
  buf->Close();

  auto all = [&](LogSubscription& s) {
    std::vector<std::string> got = s.Backlog;
    for (auto l : Drain(*s.Lines)) got.push_back(l);
    return got;
  };
  std::vector<std::string> want;
  for (int i = 0; i < 18; ++i) want.push_back(Line(i));
  EXPECT_EQ(a.Backlog.size(), 10u);
  EXPECT_EQ(b.Backlog.size(), 15u);
  EXPECT_EQ(all(a), want);
  EXPECT_EQ(all(b), want);
  EXPECT_TRUE(a.Lines->Drained());
  EXPECT_TRUE(b.Lines->Drained());
}

TEST(LogBufferTest, ASubscriberThatReadsNothingMissesLinesPastItsRoom) {
  TempDir dir;
  LogStore store{dir.path()};
  auto file = store.Create("slow");
  ASSERT_TRUE(file.has_value());
  auto buf = NewLogBufferWithSink(3, std::move(*file));
  LogSubscription slow = buf->Subscribe();
  LogSubscription fast = buf->Subscribe();
  std::vector<std::string> fast_got;
  // Far more than the buffer keeps for anyone: the slow subscriber is still owed its first 256.
  constexpr int kLines = 100000;
  for (int i = 0; i < kLines; ++i) {
    buf->Append(Line(i));
    for (auto l : Drain(*fast.Lines)) fast_got.push_back(l);
  }
  buf->Close();

  std::vector<std::string> slow_got;
  while (true) {
    auto line = slow.Lines->Receive(Context::Background());
    ASSERT_TRUE(line.has_value());
    if (!*line) break;
    slow_got.push_back(**line);
  }
  ASSERT_EQ(slow_got.size(), kLogSubscriberRoom);
  for (std::size_t i = 0; i < slow_got.size(); ++i) EXPECT_EQ(slow_got[i], Line(i));
  EXPECT_EQ(fast_got.size(), static_cast<std::size_t>(kLines));
  EXPECT_EQ(Retained(*buf),
            (std::vector<std::string>{Line(kLines - 3), Line(kLines - 2), Line(kLines - 1)}));
  EXPECT_EQ(FileLines(ReadFile(dir.path() + "/slow.log")).size(), static_cast<std::size_t>(kLines));
}

// The subscribers' queues are filled lazily; this compares them, operation by operation, with
// queues of 256 lines that every line is offered to as it is appended. (A subscriber that has
// room looks at least every 4000 lines here; see the next test for one that does not.)
TEST(LogBufferTest, SubscribersBehaveLikeBoundedQueuesFedWithoutWaiting) {
  struct ModelSub {
    LogSubscription real;
    std::deque<std::string> pending;
    bool ended = false;
    int unseen = 0;  // lines appended since the subscriber last looked
    bool looked = false;
  };
  for (int capacity : {3, 300, 0}) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(fmt::format("capacity {} seed {}", capacity, seed));
      std::mt19937 rng(seed);
      auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      auto buf = NewLogBuffer(capacity);
      const std::size_t cap = capacity > 0 ? capacity : kDefaultLogCapacity;
      std::vector<std::string> all;
      std::vector<std::unique_ptr<ModelSub>> subs;
      for (int op = 0; op < 300; ++op) {
        switch (pick(0, 9)) {
          case 0:
          case 1:
          case 2: {  // lines, written as one piece of output
            int n = pick(0, 700);
            for (auto& s : subs) {
              if (s->looked && s->unseen + n > 4000) {
                s->real.Lines->Drained();  // looks without taking anything
                s->unseen = 0;
              }
              s->unseen += n;
            }
            std::string bytes;
            for (int i = 0; i < n; ++i) {
              std::string l = Line(all.size());
              bytes += l + "\n";
              all.push_back(l);
              for (auto& s : subs) {
                if (!s->ended && s->pending.size() < kLogSubscriberRoom) s->pending.push_back(l);
              }
            }
            buf->Write(bytes);
            break;
          }
          case 3: {
            if (subs.size() >= 6) break;
            auto s = std::make_unique<ModelSub>();
            s->real = buf->Subscribe();
            std::vector<std::string> want(all.end() - std::min(all.size(), cap), all.end());
            ASSERT_EQ(s->real.Backlog, want);
            subs.push_back(std::move(s));
            break;
          }
          case 4: {
            if (subs.empty()) break;
            ModelSub& s = *subs[pick(0, subs.size() - 1)];
            s.real.Cancel();
            s.ended = true;
            break;
          }
          default: {
            if (subs.empty()) break;
            ModelSub& s = *subs[pick(0, subs.size() - 1)];
            s.unseen = 0;
            s.looked = true;
            int n = pick(0, 300);
            for (int i = 0; i < n; ++i) {
              std::optional<std::string> got = s.real.Lines->TryReceive();
              if (s.pending.empty()) {
                ASSERT_EQ(got, std::nullopt) << "op " << op;
                ASSERT_EQ(s.real.Lines->Drained(), s.ended);
                break;
              }
              ASSERT_EQ(got, s.pending.front()) << "op " << op;
              s.pending.pop_front();
            }
          }
        }
      }
      buf->Close();
      for (auto& s : subs) {
        EXPECT_EQ(Drain(*s->real.Lines),
                  std::vector<std::string>(s->pending.begin(), s->pending.end()));
        EXPECT_TRUE(s->real.Lines->Drained());
      }
    }
  }
}

// A subscriber that has received and still has room, but then does not look while the buffer
// moves far on, misses the lines it was owed from the blocks the buffer no longer keeps rather
// than later ones; it never gets more than its room, a line twice or out of order.
TEST(LogBufferTest, ASubscriberThatStallsWithRoomMissesWhatTheBufferNoLongerKeeps) {
  auto buf = NewLogBuffer(3);
  LogSubscription sub = buf->Subscribe();
  for (int i = 0; i < 10; ++i) buf->Append(Line(i));
  EXPECT_EQ(Drain(*sub.Lines).size(), 10u);
  for (int i = 10; i < 100000; ++i) buf->Append(Line(i));
  std::vector<std::string> got = Drain(*sub.Lines);
  ASSERT_EQ(got.size(), kLogSubscriberRoom);
  // The rest of the block it held, then lines from where the buffer still has them.
  for (int i = 10; i < 256; ++i) EXPECT_EQ(got[i - 10], Line(i));
  long previous = 255;
  for (std::size_t i = 246; i < got.size(); ++i) {
    long v = std::stol(got[i].substr(5));
    EXPECT_GT(v, previous);
    previous = v;
  }
}

TEST(LogBufferTest, SubscribingAfterCloseGivesTheTailAndAClosedChannel) {
  auto buf = NewLogBuffer(2);
  buf->Write("a\nb\nc");
  buf->Close();
  LogSubscription sub = buf->Subscribe();
  EXPECT_EQ(sub.Backlog, (std::vector<std::string>{"b", "c"}));
  auto got = sub.Lines->Receive(Context::Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::nullopt);
  EXPECT_TRUE(sub.Lines->Drained());
  sub.Cancel();
  sub.Cancel();
}

TEST(LogBufferTest, CancelClosesTheChannelAfterWhatWasAlreadySent) {
  auto buf = NewLogBuffer(10);
  LogSubscription sub = buf->Subscribe();
  buf->Append("before");
  sub.Cancel();
  buf->Append("after");
  EXPECT_EQ(sub.Lines->TryReceive(), "before");
  auto end = sub.Lines->Receive(Context::Background());
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, std::nullopt);
  sub.Cancel();  // twice
  buf->Close();
  sub.Cancel();  // after close

  // Dropping the channel ends the subscription too; the buffer goes on.
  { LogSubscription dropped = buf->Subscribe(); }
  EXPECT_EQ(Retained(*buf), (std::vector<std::string>{"before", "after"}));
}

TEST(LogBufferTest, BlockedReceiversWakeForLinesAndForClose) {
  auto buf = NewLogBuffer(10);
  LogSubscription a = buf->Subscribe();
  LogSubscription b = buf->Subscribe();
  std::vector<std::string> got_a;
  bool b_saw_end = false;
  std::jthread ta([&] {
    for (;;) {
      auto line = a.Lines->Receive(Context::Background());
      if (!line.has_value() || !*line) return;
      got_a.push_back(**line);
    }
  });
  std::jthread tb([&] {
    std::optional<std::string> line;
    // A Select over the channel and a context, as a stream handler would wait.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    for (;;) {
      auto which = Select(ctx, {b.Lines->ReceiveCase(&line)});
      if (!which.has_value()) return;
      if (!line) {
        b_saw_end = true;
        return;
      }
    }
  });
  std::this_thread::sleep_for(20ms);  // let both block
  buf->Append("one");
  std::this_thread::sleep_for(20ms);
  buf->Append("two");
  buf->Close();
  ta.join();
  tb.join();
  EXPECT_EQ(got_a, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(b_saw_end);
}

// A receiver without a thread: woken by the notifier, it takes what is pending in one go, with
// the same room as a blocking receiver, and learns of the close.
TEST(LogBufferTest, WakersAndReceiveAvailableServeReceiversWithoutAThread) {
  auto buf = NewLogBuffer(10);
  LogSubscription sub = buf->Subscribe();
  std::atomic<int> wakes{0};
  sub.Lines->SetWaker([&] { wakes.fetch_add(1); });
  EXPECT_EQ(wakes.load(), 1);  // once from inside SetWaker

  std::vector<std::string> got;
  bool closed = true;
  auto take = [&] {
    return sub.Lines->ReceiveAvailable([&](std::string_view l) { got.emplace_back(l); }, &closed);
  };
  EXPECT_EQ(take(), 0u);
  EXPECT_FALSE(closed);

  buf->Append("one");
  for (int i = 0; i < 250 && wakes.load() < 2; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_GE(wakes.load(), 2);
  // Past its room: the first 256 lines after "one" was taken are kept, the rest missed.
  for (int i = 0; i < 300; ++i) buf->Append(Line(i));
  EXPECT_EQ(take(), 1u + kLogSubscriberRoom - 1);
  EXPECT_EQ(got.front(), "one");
  EXPECT_EQ(got.back(), Line(kLogSubscriberRoom - 2));
  EXPECT_FALSE(closed);

  got.clear();
  buf->Append("last");
  const int before = wakes.load();
  buf->Close();
  EXPECT_GT(wakes.load(), before);  // Close wakes it too
  EXPECT_EQ(take(), 1u);
  EXPECT_EQ(got, std::vector<std::string>{"last"});
  EXPECT_TRUE(closed);

  // Removed wakers are not called again; a channel destroyed with a waker leaves none behind.
  sub.Lines->SetWaker(nullptr);
  auto other = NewLogBuffer(10);
  {
    LogSubscription s2 = other->Subscribe();
    s2.Lines->SetWaker([&] { wakes.fetch_add(1); });
  }
  const int settled = wakes.load();
  other->Append("nobody");
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(wakes.load(), settled);
}

// Receivers that pass lines on encoded share one encoding per line: the bytes are the same memory
// for every receiver with that encoder, match encoding each line on its own, keep a subscriber's
// missed lines out, and outlive the buffer while held. Another encoder gets bytes of its own.
TEST(LogBufferTest, EncodedLinesAreSharedByReceiversWithTheSameEncoder) {
  const LineEncoder angle = [](std::string& out, std::string_view l) {
    out.append("<").append(l).append(">\n");
  };
  const LineEncoder plain = [](std::string& out, std::string_view l) {
    out.append(l).push_back('|');
  };
  auto encode = [](LineEncoder e, const std::vector<std::string>& lines, std::size_t from,
                   std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) e(out, lines[i]);
    return out;
  };
  auto buf = NewLogBuffer(10);
  LogSubscription first = buf->Subscribe(), second = buf->Subscribe(), other = buf->Subscribe(),
                  queued = buf->Subscribe();
  std::vector<std::string> lines;
  auto write = [&](std::size_t to) {
    while (lines.size() < to) {
      const std::size_t i = lines.size();
      // A line longer than the pages the encodings are kept in, and an empty line, between
      // ordinary lines.
      lines.push_back(i == 100 ? std::string(40000, 'x') : i == 101 ? std::string() : Line(i));
      buf->Append(lines.back());
    }
  };
  std::vector<SharedBytes> held;
  auto take = [&](LogSubscription& sub, LineEncoder e, std::size_t* n = nullptr) {
    std::string got;
    bool closed = true;
    const std::size_t count = sub.Lines->ReceiveEncoded(
        e,
        [&](SharedBytes b) {
          got.append(b.data);
          held.push_back(std::move(b));
        },
        &closed);
    if (n != nullptr) *n = count;
    return got;
  };

  write(200);
  ASSERT_EQ(take(first, angle), encode(angle, lines, 0, 200));
  const std::size_t first_pieces = held.size();
  ASSERT_GE(first_pieces, 2u);  // the long line has a page of its own
  const std::string_view shared = held.front().data;

  write(300);
  // Past its room of 256 lines: lines 256 to 299 are missed, as with ReceiveAvailable.
  std::size_t n = 0;
  EXPECT_EQ(take(second, angle, &n), encode(angle, lines, 0, kLogSubscriberRoom));
  EXPECT_EQ(n, kLogSubscriberRoom);
  EXPECT_EQ(held[first_pieces].data.data(), shared.data());  // the same bytes, not a copy
  EXPECT_EQ(take(first, angle), encode(angle, lines, 200, 300));

  const std::size_t before_other = held.size();
  EXPECT_EQ(take(other, plain), encode(plain, lines, 0, kLogSubscriberRoom));
  EXPECT_NE(held[before_other].data.data(), shared.data());

  // Lines a receiver already holds in its queue come first, encoded on their own.
  ASSERT_EQ(queued.Lines->TryReceive(), std::optional<std::string>(Line(0)));
  EXPECT_EQ(take(queued, angle), encode(angle, lines, 1, kLogSubscriberRoom));

  // What is held stays readable after the buffer and its subscriptions are gone.
  const std::string expected = encode(angle, lines, 0, 200);
  for (LogSubscription* sub : {&first, &second, &other, &queued}) *sub = LogSubscription{};
  buf.reset();
  std::string again;
  for (std::size_t i = 0; i < first_pieces; ++i) again.append(held[i].data);
  EXPECT_EQ(again, expected);
}

// With thousands of viewers the notifier pauses longer between its rounds, so a steady stream of
// output wakes each viewer far less often than every 10 ms; a line written during a pause still
// reaches every viewer at the next round, without a later line or the close to push it out.
TEST(LogBufferTest, ManyWakersAreWokenInPacedRoundsThatMissNoLine) {
  constexpr int kViewers = 4000;  // a pause of about 40 ms after each round
  auto buf = NewLogBuffer(10);
  std::vector<LogSubscription> subs(kViewers);
  std::vector<std::atomic<int>> wakes(kViewers);
  for (int i = 0; i < kViewers; ++i) {
    subs[i] = buf->Subscribe();
    subs[i].Lines->SetWaker([&wakes, i] { wakes[i].fetch_add(1); });
  }
  auto total = [&] {
    long n = 0;
    for (const auto& w : wakes) n += w.load();
    return n;
  };
  const long before = total();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    buf->Append(Line(i));
    std::this_thread::sleep_for(1ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Rounds every 10 ms would wake each viewer 20 times and more; paced ones at most once per
  // 40 ms, plus the round under way at either end.
  const long rounds = elapsed / 40ms + 2;
  EXPECT_LE(total() - before, rounds * kViewers);

  // A line written during a pause: once the round under way has ended, the next one wakes every
  // viewer for it, and each takes every line.
  auto woken_again = [&](int seen) {
    for (int i = 0; i < 1000 && wakes[kViewers - 1].load() == seen; ++i) {
      std::this_thread::sleep_for(2ms);
    }
    return wakes[kViewers - 1].load() != seen;
  };
  std::this_thread::sleep_for(200ms);  // quiet: the notifier is idle
  int seen = wakes[kViewers - 1].load();
  buf->Append("quiet");  // a round at once, then a pause
  ASSERT_TRUE(woken_again(seen));
  seen = wakes[kViewers - 1].load();
  buf->Append("last");
  ASSERT_TRUE(woken_again(seen));
  for (int i : {0, kViewers / 2, kViewers - 1}) {
    std::vector<std::string> got;
    bool closed = true;
    subs[i].Lines->ReceiveAvailable([&](std::string_view l) { got.emplace_back(l); }, &closed);
    ASSERT_EQ(got.size(), 202u) << i;
    EXPECT_EQ(got[199], Line(199));
    EXPECT_EQ(got.back(), "last");
    EXPECT_FALSE(closed);
  }
  buf->Close();
}

TEST(LogBufferTest, ReceiveEndsWithTheContextOrDeadline) {
  auto buf = NewLogBuffer(10);
  LogSubscription sub = buf->Subscribe();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto got = sub.Lines->Receive(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCanceled));
  auto late = sub.Lines->ReceiveUntil(std::chrono::steady_clock::now() + 10ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(Is(late.error(), ErrDeadlineExceeded));
}

// Writers, subscribers that join, read, stall and cancel, all at once: every subscriber sees the
// tail it joined at followed by later lines in order, without repeats, the first 256 of them
// without gaps, and its channel ends when the buffer closes.
TEST(LogBufferTest, ConcurrentWritersAndSubscribers) {
  for (int capacity : {3, 1000}) {
    SCOPED_TRACE(capacity);
    auto buf = NewLogBuffer(capacity);
    std::atomic<bool> done{false};
    constexpr int kLines = 200000;
    std::jthread writer([&] {
      std::string chunk;
      for (int i = 0; i < kLines; ++i) {
        chunk += fmt::format("{}\n", i);
        if (chunk.size() > 2000 || i + 1 == kLines) {
          buf->Write(chunk);
          chunk.clear();
        }
      }
      buf->Close();
      done = true;
    });
    std::vector<std::jthread> readers;
    std::atomic<int> failures{0};
    for (int r = 0; r < 8; ++r) {
      readers.emplace_back([&, r] {
        std::mt19937 rng(r);
        while (!done) {
          LogSubscription sub = buf->Subscribe();
          long last = sub.Backlog.empty() ? -1 : std::stol(sub.Backlog.back());
          const long joined_at = last;
          int limit = std::uniform_int_distribution<int>(1, 3000)(rng);
          for (int n = 0; n < limit; ++n) {
            auto line = sub.Lines->Receive(Context::Background());
            if (!line.has_value() || !*line) break;
            long v = std::stol(**line);
            bool within_room = v - joined_at <= static_cast<long>(kLogSubscriberRoom);
            if (v <= last || (within_room && v != last + 1)) failures++;
            last = v;
            if (r % 3 == 0) std::this_thread::sleep_for(50us);  // a slow viewer
          }
          if (r % 2 == 0) sub.Cancel();  // else the channel's destruction ends it
        }
      });
    }
    writer.join();
    readers.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Retained(*buf).back(), std::to_string(kLines - 1));
  }
}

// Close and Cancel racing with receivers that are catching up: what a receiver takes after the
// end must still come from lines it can reach.
TEST(LogBufferTest, EndingWhileReceiversCatchUp) {
  for (int round = 0; round < 150; ++round) {
    auto buf = NewLogBuffer(3);
    std::vector<LogSubscription> subs;
    for (int i = 0; i < 4; ++i) subs.push_back(buf->Subscribe());
    std::atomic<bool> stop{false};
    std::vector<std::jthread> readers;
    for (auto& sub : subs) {
      readers.emplace_back([&sub, &stop] {
        long last = -1;
        while (!sub.Lines->Drained() && !stop) {
          while (auto line = sub.Lines->TryReceive()) {
            long v = std::stol(*line);
            EXPECT_GT(v, last);
            last = v;
          }
        }
      });
    }
    std::string piece;
    for (int i = 0; i < 3000; ++i) {
      piece += fmt::format("{}\n", i);
      if (i % 97 == 0) {
        buf->Write(piece);
        piece.clear();
      }
      if (i == 2000 + round) subs[round % 4].Cancel();
    }
    buf->Close();
    stop = true;
    readers.clear();
  }
}

// --- the log file -----------------------------------------------------------------------------

TEST(LogBufferTest, TheLogFileReplaysExactlyTheLiveOutput) {
  TempDir dir;
  LogStore store{dir.path()};
  const std::vector<std::string> writes = {
      "cvn: preparing sources\n",
      "scons: Reading SConscript files ...\r\n[  1%] Compiling core/os/os.cpp\n[  2%] Comp",
      "iling core/io/file_access.cpp\n\n",
      std::string(kMaxLogLine + 10, 'z') + "\n",
      "warning: no distcc hosts\r",
  };
  std::vector<std::string> live;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto file = store.Create("01KDYAK3SE0123456789ABCDEF");
    ASSERT_TRUE(file.has_value());
    auto buf = NewLogBufferWithSink(0, std::move(*file));
    LogSubscription viewer = buf->Subscribe();
    for (const std::string& w : writes) {
      buf->Write(w);
      for (auto l : Drain(*viewer.Lines)) live.push_back(l);
    }
    buf->Append("cvn: build failed: exit status 2");
    buf->Close();
    for (auto l : Drain(*viewer.Lines)) live.push_back(l);
    EXPECT_TRUE(viewer.Lines->Drained());
  }
  auto replay = store.Open("01KDYAK3SE0123456789ABCDEF");
  ASSERT_TRUE(replay.has_value()) << replay.error().Text();
  auto text = ReadAll(**replay);
  ASSERT_TRUE(text.has_value());
  // Both attempts, in order: the file is appended to.
  EXPECT_EQ(live.size(), 2 * 9u);
  EXPECT_EQ(FileLines(*text), live);
}

TEST(LogBufferTest, AFailingLogFileIsAbandonedAndTheTailSaysSo) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto buf = NewLogBufferWithSink(10, std::make_unique<LogFile>(UniqueFd(fd), "/dev/full"));
  LogSubscription viewer = buf->Subscribe();
  buf->Append("first");
  buf->Write("second\n");
  buf->Close();
  const std::string lost =
      "cvn: this job's log file could not be written, so only the retained tail survives: "
      "write /dev/full: no space left on device";
  // One notice: after the failure nothing more goes to the file (it would fail again).
  EXPECT_EQ(Retained(*buf), (std::vector<std::string>{"first", lost, "second"}));
  EXPECT_EQ(Drain(*viewer.Lines), (std::vector<std::string>{"first", lost, "second"}));
  ASSERT_FALSE(buf->SinkErr().has_value());
  EXPECT_EQ(buf->SinkErr().error().Text(), "write /dev/full: no space left on device");
}

TEST(LogStoreTest, PathsAndErrors) {
  TempDir dir;
  const std::string file_dir = dir.path() + "/plain-file";
  WriteFile(file_dir, "not a directory");
  LogStore store{dir.path() + "/logs"};

  struct Case {
    std::string id;
    std::string want;  // the error of Open; empty for a valid id without a file
  };
  const Case cases[] = {
      {"../x", "job not found: invalid job id \"../x\""},
      {".x", "job not found: invalid job id \".x\""},
      {"a/b", "job not found: invalid job id \"a/b\""},
      {"", "job not found: invalid job id \"\""},
      {"a+b", "job not found: invalid job id \"a+b\""},
      {std::string(129, 'a'), "job not found: invalid job id \"" + std::string(129, 'a') + "\""},
      {std::string(128, 'a'), "job not found: no log for " + std::string(128, 'a')},
      {"A1._-z", "job not found: no log for A1._-z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto opened = store.Open(c.id);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().Text(), c.want);
    EXPECT_TRUE(Is(opened.error(), ErrJobNotFound));
  }
  EXPECT_FALSE(fs::exists(dir.path() + "/logs")) << "Open created the directory";

  // Without a directory.
  LogStore none;
  auto opened = none.Open("abc");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(), "job not found: no log directory is configured");
  EXPECT_TRUE(Is(opened.error(), ErrJobNotFound));
  auto created = none.Create("abc");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(), "job: LogStore.Dir is not set");
  EXPECT_FALSE(Is(created.error(), ErrJobNotFound));
  Status removed = none.Remove("abc");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().Text(), "job: LogStore.Dir is not set");

  // A directory that cannot exist.
  LogStore blocked{file_dir + "/logs"};
  created = blocked.Create("abc");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().Text(),
            fmt::format("create log dir {}/logs: mkdir {}: not a directory", file_dir, file_dir));
  LogStore in_file{file_dir};
  opened = in_file.Open("abc");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Text(),
            fmt::format("open log file for job abc: open {}/abc.log: not a directory", file_dir));
  EXPECT_FALSE(Is(opened.error(), ErrJobNotFound));
  removed = in_file.Remove("abc");
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(
      removed.error().Text(),
      fmt::format("remove the log file for job abc: remove {}/abc.log: not a directory", file_dir));
}

TEST(LogStoreTest, CreateAppendsOpenReadsRemoveDeletes) {
  TempDir dir;
  LogStore store{dir.path() + "/a/b/logs/"};
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const char* text : {"one", "two"}) {
    auto file = store.Create("job-1");
    ASSERT_TRUE(file.has_value()) << file.error().Text();
    EXPECT_EQ((*file)->Path(), dir.path() + "/a/b/logs/job-1.log");
    ASSERT_TRUE((*file)->WriteLine(text).has_value());
    ASSERT_TRUE((*file)->Close().has_value());
    auto again = (*file)->Close();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().Text(),
              "close " + dir.path() + "/a/b/logs/job-1.log: file already closed");
  }
  struct stat st;
  ASSERT_EQ(::stat((dir.path() + "/a/b/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  ASSERT_EQ(::stat((dir.path() + "/a/b/logs/job-1.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  auto opened = store.Open("job-1");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(ReadAll(**opened).value_or(""), "one\ntwo\n");
  EXPECT_TRUE((*opened)->Close().has_value());

  EXPECT_TRUE(store.Remove("job-1").has_value());
  EXPECT_FALSE(fs::exists(dir.path() + "/a/b/logs/job-1.log"));
  EXPECT_TRUE(store.Remove("job-1").has_value()) << "a missing file is no error";
  Status bad = store.Remove("../job-1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), ErrJobNotFound));
}

TEST(NewBufferTest, UsesTheJobsFileOrLogsWhyNot) {
  TempDir dir;
  std::vector<std::string> logged;
  logging::Logger log =
      logging::NewWithWriter(nullptr, [&](std::string_view line) { logged.emplace_back(line); });

  auto with_file = newBuffer(LogStore{dir.path()}, 5, "job1", log);
  with_file->Write("hello\n");
  with_file->Close();
  EXPECT_EQ(ReadFile(dir.path() + "/job1.log"), "hello\n");

  auto without_dir = newBuffer(LogStore{}, 5, "job2", log);
  without_dir->Append("x");
  EXPECT_EQ(Retained(*without_dir), std::vector<std::string>{"x"});
  EXPECT_TRUE(logged.empty());

  const std::string file_dir = dir.path() + "/plain";
  WriteFile(file_dir, "");
  auto failed = newBuffer(LogStore{file_dir}, 5, "job3", log);
  failed->Append("still kept");
  EXPECT_EQ(Retained(*failed), std::vector<std::string>{"still kept"});
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("level=ERROR msg=\"could not open a job's log file\" job=job3 "
                           "error=\"create log dir " +
                           file_dir + ": mkdir " + file_dir + ": not a directory\""),
            std::string::npos)
      << logged[0];
}

// A bounded file keeps its head part, then the note, then the last lines (40 bytes: a head part of
// 30 and a tail of 10; each numbered line takes 4).
TEST(LogStoreTest, BoundedFilesKeepTheBeginningANoteAndTheEnd) {
  const auto numbered = [](int from, int to) {
    std::vector<std::string> lines;
    for (int i = from; i < to; ++i) lines.push_back(fmt::format("l{:02}", i));
    return lines;
  };
  const auto note = [](int bytes, int lines) {
    return fmt::format(
        "cvn: {} bytes of output ({} lines) left out here; this build's stored log keeps its first "
        "and last lines within build.max_log_bytes (40 bytes)",
        bytes, lines);
  };
  const auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    std::string name;
    std::string before;  // the file's content from an earlier attempt
    std::vector<std::string> lines;
    std::vector<std::string> want;
  };
  const std::string earlier(29, 'e');
  const std::vector<Case> cases = {
      {"within the bound everything stays", "", numbered(0, 9), numbered(0, 9)},
      {"past it the middle gives way", "", numbered(0, 20),
       join({numbered(0, 7), {note(44, 11)}, numbered(18, 20)})},
      {"a line too long for the tail takes the lines held before it", "",
       join({numbered(0, 7), {"aaa", std::string(15, 'x'), "b"}}),
       join({numbered(0, 7), {note(20, 2), "b"}})},
      {"an earlier attempt's lines count", earlier + "\n", numbered(0, 4),
       join({{earlier, note(8, 2)}, numbered(2, 4)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (!c.before.empty()) WriteFile(dir.path() + "/job1.log", c.before);
    logging::Logger log = logging::NewWithWriter(nullptr, [](std::string_view) {});
    auto buf = newBuffer(LogStore{.Dir = dir.path(), .MaxBytes = 40}, 100, "job1", log);
    for (const std::string& line : c.lines) buf->Write(line + "\n");
    // The live tail is not bounded by the file's bound.
    EXPECT_EQ(Retained(*buf), c.lines);
    buf->Close();
    EXPECT_TRUE(buf->SinkErr().has_value());
    EXPECT_EQ(FileLines(ReadFile(dir.path() + "/job1.log")), c.want);
  }
}

// --- the standard-error copy ------------------------------------------------------------------

TEST(PrefixWriterTest, CopiesCompleteLinesWithThePrefix) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  };
  const std::string big(kMaxLogLine, 'b');
  const std::vector<Case> cases = {
      {"an unterminated line is never written", {"a\nb"}, "J | a\n"},
      {"pieces, CRLF and empty lines", {"x", "y\r", "\n\n"}, "J | xy\nJ | \n"},
      {"a runaway line is cut", {big, "b", "c\n"}, "J | " + big + "\nJ | bc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.path() + "/stderr";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    {
      prefixWriter w("J", fd);
      for (const std::string& bytes : c.writes) w.Write(bytes);
    }
    ::close(fd);
    EXPECT_EQ(ReadFile(out), c.want);
  }
}

}  // namespace
}  // namespace cvn::job
