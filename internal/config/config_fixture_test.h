// Helpers shared by the configuration tests: a temporary directory, a fixture that gives each
// test a clean CVN_ environment and restores the process environment afterwards, and a logger
// that captures its lines.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "internal/logging/logger.h"
#include "internal/testsupport/temp_dir_test.h"

extern char** environ;

namespace cvn::config::testing {

// A directory under the system's temporary directory, removed with everything in it.
using TempDir = testsupport::TempDir;

// Saves the process environment, removes every configuration variable (CVN_ except the tests'
// own CVN_TEST_ ones) for the test, and restores the saved environment afterwards.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) saved_.emplace_back(*e);
    for (const std::string& kv : saved_) {
      std::string name = kv.substr(0, kv.find('='));
      if (name.starts_with("CVN_") && !name.starts_with("CVN_TEST_")) ::unsetenv(name.c_str());
    }
  }
  void TearDown() override {
    ::clearenv();
    for (const std::string& kv : saved_) {
      std::size_t eq = kv.find('=');
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }

  static void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::string> saved_;
};

// A logger at TRACE whose lines land in `lines`.
struct CapturedLog {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  logging::Logger logger =
      logging::NewWithWriter(std::make_shared<logging::LevelVar>(logging::kLevelTrace),
                             [l = lines](std::string_view line) { l->emplace_back(line); });

  std::string All() const {
    std::string all;
    for (const std::string& l : *lines) all += l;
    return all;
  }
};

}  // namespace cvn::config::testing
