// The two regular expressions of the configuration, compiled once for the process.
//
// Internal to package config. Thread-safe: built on first use, read-only afterwards.
#pragma once

#include <memory>

namespace re2 {
class RE2;
}  // namespace re2

namespace cvn::config {

struct Patterns {
  // A release tag: vMAJOR.MINOR.PATCH.
  std::unique_ptr<re2::RE2> release_tag;
  // A Docker image tag: a letter, digit or underscore, then up to 127 letters, digits, periods,
  // underscores or dashes.
  std::unique_ptr<re2::RE2> image_tag;
};

const Patterns& GetPatterns();

}  // namespace cvn::config
