// The git fixtures of internal/gitcmd/git_fixture_test.h, under the names the registry's and the
// source assembler's git tests use.
#pragma once

#include "internal/gitcmd/git_fixture_test.h"

namespace cvn::registry::testing {

using gitcmd::testing::GitTest;

}  // namespace cvn::registry::testing
