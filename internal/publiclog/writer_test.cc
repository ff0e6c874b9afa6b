/*
 * Checks the public texts of the kinds and the way Writer turns raw build output into events. The
 * classification cases are a table: Classify feeds each case's pieces to a fresh writer and keeps
 * the kinds emitted during the writes apart from those emitted by Close, so a test can tell when
 * an event was raised as well as which and in what order. A last test repeats matching lines to
 * show that each kind is reported once.
 */
#include "internal/publiclog/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/publiclog/kind.h"

namespace cvn::publiclog {
namespace {

TEST(KindTest, MessagesOfTheSixKindsAndNoneForOthers) {
  // The last three rows are near misses: a capital letter, a space in place of the underscore, and
  // an empty text each fail the exact comparison and give no message.
  const std::vector<std::pair<Kind, std::string>> cases = {
      {kKindPreparing, "Preparing source and selected modules."},
      {kKindCompiling, "Compiling the selected configuration."},
      {kKindCompilerOutput, "Compiler output received."},
      {kKindWarning,
       "Compiler reported warnings. Detailed diagnostics are available to administrators."},
      {kKindError,
       "Compiler reported errors. Detailed diagnostics are available to administrators."},
      {kKindPublishing, "Finalizing build artifacts."},
      {Kind("Warning"), ""},
      {Kind("compiler output"), ""},
      {Kind(""), ""},
  };
  for (const auto& [kind, want] : cases) {
    SCOPED_TRACE(kind.Text());
    EXPECT_EQ(kind.Message(), want);
  }
  EXPECT_EQ(kKindCompilerOutput.Text(), "compiler_output");
}

// One row of the table. The split of `writes` matters, since each element is a separate Write call
// and a line may span several of them.
struct Case {
  std::string name;
  std::vector<std::string> writes;
  std::vector<std::string> before_close;  // kinds emitted by the writes
  std::vector<std::string> at_close;      // kinds emitted by Close
};

std::vector<std::string> Classify(const Case& c, std::vector<std::string>* at_close) {
  std::vector<std::string> got;
  // The callback captures this pointer by reference, so redirecting it before Close sends later
  // events to `at_close` without a second writer.
  std::vector<std::string>* into = &got;
  auto w = NewWriter([&](const Kind& k) { into->push_back(k.Text()); });
  for (const std::string& bytes : c.writes) w->Write(bytes);
  into = at_close;
  w->Close();
  return got;
}

TEST(WriterTest, ClassifiesBuildOutput) {
  const std::string co = "compiler_output";
  // With the default cap of 16384 this is 16378 bytes; "error:" brings the line to 16384, which
  // still passes because the writer skips a line only when it is longer than the cap. One more
  // byte makes 16385 and the line is dropped.
  const std::string cap(kMaxClassifiedLine - 6, 'x');  // plus "error:" makes the cap exactly
  // Matching is by plain substring. "errors:" and "error C2065:" do not contain "error:", while
  // "-Werror:" does. Where both words are on one line, warning comes first even if error stands
  // earlier in the text, because the writer tests for it first. In the case that counts the cap
  // across writes, the "x" overflows the held line, so the "error:" in the next piece is discarded
  // with it, and classification resumes after the line feed.
  const std::vector<Case> cases = {
      {"an empty write emits nothing", {""}, {}, {}},
      {"a bare line feed is output", {"\n"}, {co}, {}},
      {"ordinary SCons progress",
       {"scons: Reading SConscript files ...\n", "Checking for C header file mntent.h... yes\n",
        "[ 12%] Compiling core/os/os.cpp ...\n[ 13%] Linking Static Library core/libcore.a ...\n",
        "scons: done building targets.\n"},
       {co},
       {}},
      {"a GCC warning, then one in capitals, reported once",
       {"core/math/vector3.cpp:45:12: warning: unused variable 'x' [-Wunused-variable]\n",
        "WARNING: no distcc hosts answered\n"},
       {co, "warning"},
       {}},
      {"the server's own warning line counts",
       {"warning: the mono glue could not be cached\n"},
       {co, "warning"},
       {}},
      {"a compiler error",
       {"modules/foo/foo.cpp:10:5: Error: 'bar' was not declared in this scope\n"},
       {co, "error"},
       {}},
      {"the linker through collect2",
       {"/usr/bin/ld: cannot find -lfoo\ncollect2: error: ld returned 1 exit status\n"},
       {co, "error"},
       {}},
      {"SCons giving up",
       {"scons: *** [bin/godot.linuxbsd.editor.x86_64] Error 1\n",
        "scons: building terminated because of errors.\n"},
       {co, "error"},
       {}},
      {"errors followed by a colon is not an error", {"0 errors: 3 files compiled\n"}, {co}, {}},
      {"MSVC diagnostics have no colon after the word",
       {"core\\os\\os.cpp(12): warning C4996: 'strcpy': unsafe\n",
        "core\\os\\os.cpp(13): error C2065: 'x': undeclared identifier\n"},
       {co},
       {}},
      {"a -Werror flag echoed in a command contains error:",
       {"g++ -o core/os.o -c -Werror=return-type core/os.cpp\n", "note: -Werror: treat\n"},
       {co, "error"},
       {}},
      {"both on one line, warning first",
       {"x.c:1: error: y (this warning: too)\n"},
       {co, "warning", "error"},
       {}},
      {"a line split across writes",
       {"foo.c:3:1: warn", "ing: implicit declara", "tion\n"},
       {co, "warning"},
       {}},
      {"CRLF lines", {"scons: *** [target] Error 2\r\n"}, {co, "error"}, {}},
      {"dotted capital I lowers to i", {"WARN\xC4\xB0NG: x\n"}, {co, "warning"}, {}},
      {"an unterminated last line is classified at close",
       {"ok\n", "main.cpp:1: error: boom"},
       {co},
       {"error"}},
      {"a line of exactly the cap is classified", {cap + "error:\n"}, {co, "error"}, {}},
      {"a line one past the cap is skipped, the next is classified",
       {cap + "error:x\n", "warning: next\n"},
       {co, "warning"},
       {}},
      {"the cap counts across writes",
       {cap, "error:", "x", "error: still the same line\n", "a\n"},
       {co},
       {}},
      {"an over-long unterminated line is not classified at close",
       {std::string(kMaxClassifiedLine + 1, 'y') + "error:"},
       {co},
       {}},
      {"exactly the cap unterminated is classified at close", {cap + "error:"}, {co}, {"error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> at_close;
    // Classify must run before the next check, as it is what fills `at_close`.
    EXPECT_EQ(Classify(c, &at_close), c.before_close);
    EXPECT_EQ(at_close, c.at_close);
  }
}

TEST(WriterTest, EachKindOnceAcrossManyLines) {
  std::vector<std::string> got;
  Writer w([&](const Kind& k) { got.push_back(k.Text()); });
  // Each write holds two complete lines, so 2000 lines match but the writer's set of seen kinds
  // lets one warning and one error through. Nothing is left unterminated, so Close adds no event.
  for (int i = 0; i < 1000; ++i) {
    w.Write("a.c:1: warning: w\nb.c:2: error: e\n");
  }
  w.Close();
  EXPECT_EQ(got, (std::vector<std::string>{"compiler_output", "warning", "error"}));
}

}  // namespace
}  // namespace cvn::publiclog
