/*
 * Logs through real loggers and compares the exact text that reaches a string, a stream or a
 * temporary file put in place of standard error. Most tests use a fixture with a fixed clock and a
 * writer that appends to a buffer, so whole lines are predictable. A step logs, then takes the
 * buffer, which also empties it for the next step. The fixture keeps the level cell it gave its
 * logger, so a test moves the minimum by setting the cell. Tests that replace process-wide state,
 * the default logger or the standard error descriptor, put it back.
 */
#include "internal/logging/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/logging/text_format.h"

namespace cvn::logging {
namespace {

using namespace std::chrono_literals;

// 2026-01-02T03:04:05.123Z
Time FixedTime() { return Time(std::chrono::milliseconds(1767323045123)); }

// A new fixture is built for each test, so no text or level carries over from one to another.
class LoggerTest : public ::testing::Test {
 protected:
  // The start of every line this fixture's logger writes.
  static std::string Head(std::string_view level, std::string_view msg) {
    // The time is formatted here rather than spelled out because log lines use the local zone. The
    // message goes in as given, so callers pass it already quoted where the format would quote it.
    return "time=" + FormatLogTime(FixedTime()) + " level=" + std::string(level) +
           " msg=" + std::string(msg);
  }

  // Returns what was written since the last call.
  std::string Take() { return std::exchange(out_, ""); }

  std::shared_ptr<LevelVar> level_ = std::make_shared<LevelVar>();
  std::string out_;
  // The writer holds a pointer to this fixture. Declared after the buffer, this logger is
  // destroyed before it, but a copy kept elsewhere must not write once the test has ended.
  Logger log_ = NewWithWriter(
      level_, [this](std::string_view line) { out_ += line; }, FixedTime);
};

// Holds a secret but logs only what may be shown, the way configuration sections do.
struct DatabaseSettings {
  std::string host;
  std::string password;
  // Counts resolutions, so a test can show that a dropped record causes none. Mutable because
  // LogValue is const.
  mutable int log_value_calls = 0;

  // Resolves to a group, so under the key "database" it prints as database.host and database.user.
  Value LogValue() const {
    ++log_value_calls;
    return Value({{"host", host}, {"user", "cvn"}});
  }
};

struct ApiToken {
  std::string secret;
  // Resolves to a plain string, so it prints under the attribute's own key with no dotted suffix.
  Value LogValue() const { return "[redacted]"; }
};

TEST_F(LoggerTest, LineFormatAndRecordLevels) {
  log_.Info("build queue started", {{"workers", 1}, {"capacity", 100}});
  EXPECT_EQ(Take(), Head("INFO", R"("build queue started")") + " workers=1 capacity=100\n");
  // Level 2 has no name and prints as its distance from INFO. The message "fatal" has no bearing
  // on the level.
  log_.Log(2, "fatal");
  EXPECT_EQ(Take(), Head("INFO+2", "fatal") + "\n");
  log_.Error("");
  EXPECT_EQ(Take(), Head("ERROR", R"("")") + "\n");
  // Without this the trace and debug records would be dropped at INFO. The three lines then
  // collect in the buffer and are taken together.
  level_->Set(kLevelTrace);
  log_.Trace("t");
  log_.Debug("d");
  log_.Warn("w");
  EXPECT_EQ(Take(),
            Head("TRACE", "t") + "\n" + Head("DEBUG", "d") + "\n" + Head("WARN", "w") + "\n");
}

// One golden attribute text per value kind and quoting rule.
TEST_F(LoggerTest, ValueKinds) {
  // These objects are declared outside the table because the rows capture them by reference and
  // run only in the loop below.
  const Error long_err("load config: open x: no such file or directory");
  const Error short_err("boom");
  const std::vector<std::string> tags = {"a", "b", "c"};
  const std::vector<std::string> one_tag = {"a"};
  const std::vector<std::string> no_tags;
  const DatabaseSettings db{.host = "db.local", .password = "hunter2"};
  const ApiToken token{.secret = "s3cr3t"};
  // The local string is gone once the lambda returns, so the row that logs this value relies on
  // the value holding its own text.
  const Value owned = [] {
    std::string temporary = "built then dropped";
    return Value(temporary);
  }();

  struct Case {
    // A row stores the whole call, not its attributes: these are views, and the temporaries in a
    // braced list live only until the call's full expression ends.
    std::function<void(const Logger&)> log;
    // What follows the message, with the leading space but without the newline.
    std::string want;
  };
  const Case cases[] = {
      {[](auto& l) {
         l.Info("m", {{"k", "plain"}});
       },
       " k=plain"},
      {[](auto& l) {
         l.Info("m", {{"k", std::string("two words")}});
       },
       R"( k="two words")"},
      {[](auto& l) {
         l.Info("m", {{"k", ""}});
       },
       R"( k="")"},
      {[](auto& l) {
         l.Info("m", {{"k", "a=b"}});
       },
       R"( k="a=b")"},
      {[](auto& l) {
         l.Info("m", {{"k", "say \"hi\""}});
       },
       R"( k="say \"hi\"")"},
      {[](auto& l) {
         l.Info("m", {{"k", "tab\there\n"}});
       },
       R"( k="tab\there\n")"},
      {[](auto& l) {
         l.Info("m", {{"k", "del\x7f"}});
       },
       R"( k="del\x7f")"},
      {[](auto& l) {
         // A byte that is not valid UTF-8 is escaped as a byte, while the next two rows are valid
         // but invisible characters, escaped by code point. The accented letter after them prints
         // as it is, without quotes.
         l.Info("m", {{"k", "bad\xff"}});
       },
       R"( k="bad\xff")"},
      {[](auto& l) {
         l.Info("m", {{"k", "nb\u00a0sp"}});
       },
       R"( k="nb\u00a0sp")"},
      {[](auto& l) {
         l.Info("m", {{"k", "zero\u200bwidth"}});
       },
       R"( k="zero\u200bwidth")"},
      {[](auto& l) {
         l.Info("m", {{"k", "h\u00e9llo"}});
       },
       " k=h\u00e9llo"},
      {[](auto& l) {
         // A backslash alone does not bring on quoting, so it is printed once and not doubled.
         l.Info("m", {{"k", "back\\slash<&>"}});
       },
       R"( k=back\slash<&>)"},
      {[](auto& l) {
         l.Info("m", {{"my key", 1}});
       },
       R"( "my key"=1)"},
      {[](auto& l) {
         l.Info("m", {{"", 1}});
       },
       R"( ""=1)"},
      {[](auto& l) {
         l.Info("m", {{"n", -42}, {"big", std::numeric_limits<int64_t>::min()}});
       },
       " n=-42 big=-9223372036854775808"},
      {[](auto& l) {
         l.Info("m", {{"u", std::numeric_limits<uint64_t>::max()}});
       },
       " u=18446744073709551615"},
      {[](auto& l) {
         l.Info("m", {{"f", 1.5}, {"g", 1e6}, {"h", 0.00001}});
       },
       " f=1.5 g=1e+06 h=1e-05"},
      {[](auto& l) {
         l.Info("m", {{"ok", true}, {"bad", false}});
       },
       " ok=true bad=false"},
      {[](auto& l) {
         // A minute keeps its zero seconds, and 1500 ns moves up to the larger unit as 1.5 µs.
         l.Info("m", {{"d", 15s}, {"e", 1min}, {"f", 1500ns}});
       },
       " d=15s e=1m0s f=1.5\u00b5s"},
      {[](auto& l) {
         l.Info("m", {{"at", FixedTime()}});
       },
       " at=" + FormatLogTime(FixedTime())},
      {[&](auto& l) {
         l.Info("m", {{"error", long_err}});
       },
       R"( error="load config: open x: no such file or directory")"},
      {[&](auto& l) {
         l.Info("m", {{"error", short_err}});
       },
       " error=boom"},
      {[&](auto& l) {
         // The list is joined into one text first and quoted as a whole, so only the one
         // containing spaces gets quotes.
         l.Info("m", {{"tags", tags}, {"one", one_tag}, {"none", no_tags}});
       },
       R"( tags="[a b c]" one=[a] none=[])"},
      {[](auto& l) {
         l.Info("m", {{"database", {{"host", "db.local"}, {"database", "cvn"}, {"user", "cvn"}}}});
       },
       " database.host=db.local database.database=cvn database.user=cvn"},
      {[](auto& l) {
         // The prefix grows to "a.b." for c and must shrink back to "a." for d.
         l.Info("m", {{"a", {{"b", {{"c", 1}}}, {"d", 2}}}});
       },
       " a.b.c=1 a.d=2"},
      {[](auto& l) {
         // An empty group leaves no trace, not even its key.
         l.Info("m", {{"g", std::span<const Attr>()}, {"x", 1}});
       },
       " x=1"},
      {[](auto& l) {
         // A group with an empty key adds no prefix, so its members print as if they stood alone.
         l.Info("m", {{"", {{"x", 1}, {"y", 2}}}});
       },
       " x=1 y=2"},
      {[](auto& l) {
         // Quoting applies to the joined key, so the quotes enclose the group name, the dot and
         // the member name together.
         l.Info("m", {{"my group", {{"k", 1}}}});
       },
       R"( "my group.k"=1)"},
      {[&](auto& l) {
         l.Info("connected", {{"database", db}});
       },
       " database.host=db.local database.user=cvn"},
      {[&](auto& l) {
         l.Info("m", {{"token", token}});
       },
       " token=[redacted]"},
      {[&](auto& l) {
         l.Info("m", {{"k", owned}});
       },
       R"( k="built then dropped")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    c.log(log_);
    const std::string line = Take();
    const std::string head = Head("INFO", "m");
    // One row logs the message "connected" and so lacks this head. It is compared as a whole line
    // below, where a malformed line from another row would fail too.
    if (line.starts_with(head)) {
      EXPECT_EQ(line.substr(head.size()), c.want + "\n");
    } else {
      EXPECT_EQ(line, Head("INFO", "connected") + c.want + "\n");
    }
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
  }
}

TEST(AppendFloatTest, GoShortestForm) {
  struct Case {
    double f;
    const char* want;
  };
  // Plain notation holds from 0.0001 up to 123456 here; 0.00001 and 1234567 switch to an exponent
  // of at least two digits. Negative zero keeps its sign, and 5e-324 is the shortest text for the
  // smallest positive double.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3, "3"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {-2.5, "-2.5"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // AppendFloat adds to its argument, so each row needs an empty string.
    std::string out;
    internal::AppendFloat(out, c.f);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(LoggerTest, LevelAttributesAreRewrittenOnlyAtTopLevel) {
  // The TRACE name needs the key "level", a Level value and no group prefix. A group with an empty
  // key adds no prefix, so its member still qualifies. Elsewhere -8 prints as DEBUG-4, since -8 -
  // (-4) = -4. A string under "level" prints as given, and 6 is WARN+2.
  log_.Info("m", {{"level", Level{kLevelTrace}},
                  {"req", {{"level", Level{kLevelTrace}}}},
                  {"", {{"level", Level{kLevelTrace}}}},
                  {"lvl", Level{kLevelTrace}},
                  {"level", "custom"},
                  {"level", Level{6}}});
  EXPECT_EQ(Take(), Head("INFO", "m") +
                        " level=TRACE req.level=DEBUG-4 level=TRACE lvl=DEBUG-4 level=custom "
                        "level=WARN+2\n");

  // With at the top level rewrites; under WithGroup the attribute sits in a group.
  log_.With({{"level", Level{kLevelTrace}}}).Info("m");
  EXPECT_EQ(Take(), Head("INFO", "m") + " level=TRACE\n");
  Logger grouped = log_.WithGroup("req");
  grouped.Info("m", {{"level", Level{kLevelTrace}}});
  // With formats its attributes when it is called, apart from the record's own, so the group rule
  // is checked on both paths.
  grouped.With({{"level", Level{kLevelTrace}}}).Info("n");
  EXPECT_EQ(Take(), Head("INFO", "m") + " req.level=DEBUG-4\n" + Head("INFO", "n") +
                        " req.level=DEBUG-4\n");
}

TEST_F(LoggerTest, WithAndWithGroup) {
  Logger child;
  {
    // With keeps its own copies: the arguments are gone before the record is written.
    std::string job = "job 1";
    DatabaseSettings db{.host = "db.local", .password = "hunter2"};
    // The order of calls decides the keys: job and database come before the group and stay bare,
    // while id comes after it and becomes req.id.
    child = log_.With({{"job", job}, {"database", db}}).WithGroup("req").With({{"id", 7}});
  }
  // The empty name changes nothing, so the prefix goes from "req." to "req.inner.". The id was
  // formatted earlier and remains req.id.
  child.WithGroup("").WithGroup("inner").Info("m", {{"path", "/"}});
  // Deriving the inner logger left child as it was, so path sits directly under req.
  child.Info("n", {{"path", "/x"}});
  EXPECT_EQ(Take(), Head("INFO", "m") +
                        R"( job="job 1" database.host=db.local database.user=cvn req.id=7)"
                        " req.inner.path=/\n" +
                        Head("INFO", "n") +
                        R"( job="job 1" database.host=db.local database.user=cvn req.id=7)"
                        " req.path=/x\n");
  // The parent is unchanged.
  log_.Info("p");
  EXPECT_EQ(Take(), Head("INFO", "p") + "\n");
}

TEST_F(LoggerTest, DisabledRecordsCostNoFormatting) {
  level_->Set(kLevelInfo);
  DatabaseSettings db{.host = "db.local", .password = "hunter2"};
  // The settings appear both directly and inside a group, so resolving them at either depth would
  // raise the count.
  log_.Debug("d", {{"database", db}, {"g", {{"inner", db}}}});
  EXPECT_EQ(Take(), "");
  EXPECT_EQ(db.log_value_calls, 0);
  EXPECT_FALSE(log_.Enabled(kLevelDebug));
  EXPECT_TRUE(log_.Enabled(kLevelInfo));

  // The cell is read on every record: lowering it takes effect at once, for derived loggers too.
  Logger derived = log_.With({{"k", 1}});
  // The derived logger was made while the minimum was INFO; it follows this change because it
  // shares the cell.
  level_->Set(kLevelDebug);
  derived.Debug("d");
  EXPECT_EQ(Take(), Head("DEBUG", "d") + " k=1\n");
}

TEST_F(LoggerTest, TraceIsDroppedAtDebugAndWrittenAtTrace) {
  level_->Set(kLevelDebug);
  Trace(&log_, "t", {{"k", 1}});
  EXPECT_EQ(Take(), "");
  EXPECT_FALSE(Enabled(&log_));

  level_->Set(kLevelTrace);
  EXPECT_TRUE(Enabled(&log_));
  Trace(&log_, "t", {{"k", 1}});
  EXPECT_EQ(Take(), Head("TRACE", "t") + " k=1\n");
}

TEST_F(LoggerTest, NullAndDefaultConstructedLoggersUseTheProcessDefault) {
  level_->Set(kLevelTrace);
  // The default becomes a copy sharing this fixture's writer and cell, so records sent through it
  // land in the buffer.
  SetDefault(log_);
  Trace(nullptr, "via null", {{"k", 1}});
  EXPECT_TRUE(Enabled(nullptr));
  Logger unset;
  unset.Info("via unset");
  // Deriving from an unset logger binds the result to the default of that moment.
  unset.WithGroup("g").Info("grouped", {{"k", 2}});
  // Leaving the copy installed would let later default records write into this fixture after its
  // destruction.
  SetDefault(Logger());            // restores the initial standard-error logger
  EXPECT_FALSE(Enabled(nullptr));  // the initial default is at INFO
  EXPECT_EQ(Take(), Head("TRACE", R"("via null")") + " k=1\n" + Head("INFO", R"("via unset")") +
                        "\n" + Head("INFO", "grouped") + " g.k=2\n");
}

TEST_F(LoggerTest, ConcurrentRecordsAreWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 300;
  // Raised on entering the writer and lowered on leaving it; a nonzero earlier value means that
  // two threads were inside at once.
  std::atomic<int> in_write{0};
  std::atomic<bool> overlapped{false};
  int writes = 0;  // guarded by the logger's sink mutex
  std::string out;
  Logger log = NewWithWriter(
      level_,
      [&](std::string_view line) {
        if (in_write.fetch_add(1) != 0) overlapped = true;
        ++writes;
        // Write byte by byte to widen the window in which an unserialised writer would mix.
        for (char c : line) out += c;
        in_write.fetch_sub(1);
      },
      FixedTime);
  {
    // The threads join when this block ends, so the plain counter and string below are read after
    // the last write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Each thread derives its own logger, yet all of them share one sink and therefore one
        // mutex.
        Logger mine = log.With({{"thread", t}});
        for (int i = 0; i < kRecords; ++i) mine.Info("worker record", {{"seq", i}, {"s", "a b"}});
      });
    }
  }
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(writes, kThreads * kRecords);

  // Threads finish in no fixed order, so lines are counted rather than compared in sequence. A
  // lost, repeated or mixed line changes a count or adds a key.
  std::map<std::string, int> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecords; ++i) {
      ++want[Head("INFO", R"("worker record")") + " thread=" + std::to_string(t) +
             " seq=" + std::to_string(i) + R"( s="a b")"];
    }
  }
  std::map<std::string, int> got;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) ++got[line];
  EXPECT_EQ(got, want);
}

TEST(NewTest, WritesToStandardError) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/cvn-log-test-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Keeps the real standard error open under another descriptor so that it can be put back.
  const int saved = dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, STDERR_FILENO), STDERR_FILENO);

  auto level = std::make_shared<LevelVar>();
  Logger log = New(level);
  log.Debug("dropped");
  log.Warn("disk almost full", {{"free", "3%"}});
  level->Set(kLevelTrace);
  log.Trace("now shown");

  // Done before the checks on the text, so a failing one cannot leave standard error redirected.
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char buf[4096];
  // The duplicated descriptor shares this one's file offset, which the log writes moved to the
  // end; without rewinding, nothing would be read.
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  unlink(path);

  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Stops here on a wrong count, since the lines are indexed next. Their times come from the
  // system clock, so only the beginnings and ends are compared.
  ASSERT_EQ(lines.size(), 2u) << text;
  EXPECT_TRUE(lines[0].starts_with("time=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"( level=WARN msg="disk almost full" free=3%)")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" level=TRACE msg=\"now shown\"")) << lines[1];
}

TEST(NewTest, WritesToAStream) {
  std::ostringstream out;
  Logger log = NewWithStream(nullptr, &out);  // no cell: a fixed INFO
  log.Debug("dropped");
  log.Info("kept");
  EXPECT_TRUE(out.str().ends_with(" level=INFO msg=kept\n")) << out.str();
  EXPECT_EQ(out.str().find("dropped"), std::string::npos);
}

}  // namespace
}  // namespace cvn::logging
