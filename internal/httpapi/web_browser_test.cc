// The web front end in headless Chromium against the real API handlers, served over HTTP with
// PostgreSQL behind them: this driver seeds builds and artifacts, then runs the browser scripts
// under internal/httpapi/web/tests/browser with node's test runner and fails with their output.
// Screenshots land in <build dir>/web-screenshots.
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/artifact/fs_store.h"
#include "internal/base/io.h"
#include "internal/httpapi/builds_fixture_test.h"
#include "internal/testsupport/temp_dir_test.h"

namespace cvn::httpapi::testing {
namespace {

namespace fs = std::filesystem;

// Runs `command` through the shell; returns its exit status and appends its output to *out.
int RunCommand(const std::string& command, std::string* out) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out->append(buf.data(), n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class WebBrowserTest : public BuildsPgTest {
 protected:
  void SetUp() override {
    BuildsPgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::getenv("CVN_TEST_REQUIRE_SERVICES") == nullptr &&
        (!fs::exists("/usr/bin/chromium") ||
         !fs::exists(std::string(CVN_SOURCE_DIR) + "/internal/httpapi/web/node_modules"))) {
      GTEST_SKIP() << "chromium or the web front end's packages are missing";
    }
    artifact_dir_ = tmp_dir_.path();
    artifacts_ = artifact::NewFSStore(artifact_dir_);
    token_.Artifacts = artifacts_.get();
    // A module whose release requires another, for the build form.
    AddModule("gamma");
    store::ModuleVersion gamma = store::testing::Ver("2.0", 4, 0);
    gamma.Requires = {"alpha"};
    AddVersion("gamma", gamma);
  }

  std::string Submit(nlohmann::json spec) {
    Reply r = TokenServer().Call("POST", "/api/v1/builds", Bearer(user_token_), spec.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return r.status == 202 ? nlohmann::json::parse(r.body)["id"].get<std::string>() : "";
  }

  // Marks the build succeeded with one stored artifact holding `text`.
  void Succeed(const std::string& id, const std::string& name, const std::string& text) {
    StringReader content(text);
    auto ref = artifacts_->Put(ctx_, id, name, content);
    ASSERT_TRUE(ref) << ref.error().Text();
    Exec(
        "UPDATE jobs SET status = 'succeeded', started_at = now() - interval '10 minutes', "
        "finished_at = now() - interval '2 minutes', expires_at = now() + interval '7 days', "
        "artifacts = $1::jsonb WHERE id = $2",
        {"[" + artifact::EncodeRef(*ref) + "]", id});
  }

  testsupport::TempDir tmp_dir_{"cvn-web-artifacts"};
  std::string artifact_dir_;
  std::shared_ptr<artifact::FSStore> artifacts_;
};

TEST_F(WebBrowserTest, TokenDeployment) {
  nlohmann::json linux_spec = LiveSpec();
  nlohmann::json windows_spec = LiveSpec();
  windows_spec["platform"] = "windows";
  nlohmann::json release_spec = LiveSpec();
  release_spec["target"] = "template_release";
  const std::string succeeded = Submit(linux_spec);
  const std::string windows = Submit(windows_spec);
  const std::string queued = Submit(release_spec);
  ASSERT_FALSE(succeeded.empty() || windows.empty() || queued.empty());
  const std::string name = "godot.linuxbsd.editor.x86_64";
  const std::string text = "the built editor\n";
  Succeed(succeeded, name, text);
  Succeed(windows, "godot.windows.editor.x86_64.exe", "the windows editor\n");

  const std::string web = std::string(CVN_SOURCE_DIR) + "/internal/httpapi/web";
  const std::string command =
      "cd " + Quote(web) + " && env CVN_WEB_BASE=" + Quote(TokenServer().Base()) +
      " CVN_WEB_ADMIN_TOKEN=" + Quote(admin_token_.Text) +
      " CVN_WEB_USER_TOKEN=" + Quote(user_token_.Text) +
      " CVN_WEB_SUCCEEDED_ID=" + Quote(succeeded) + " CVN_WEB_WINDOWS_ID=" + Quote(windows) +
      " CVN_WEB_QUEUED_ID=" + Quote(queued) + " CVN_WEB_ARTIFACT_NAME=" + Quote(name) +
      " CVN_WEB_ARTIFACT_TEXT=" + Quote(text) +
      " CVN_WEB_SCREENSHOTS=" + Quote(std::string(CVN_BINARY_DIR) + "/web-screenshots") +
      " node --test --test-concurrency=1 tests/browser/token.test.mjs tests/browser/form.test.mjs";
  std::string out;
  const int status = RunCommand(command, &out);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
}  // namespace cvn::httpapi::testing
