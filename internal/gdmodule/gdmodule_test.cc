/*
 * Runs `InitSymbols` over a typical header and a table of small texts, comparing whole lists so
 * that order, repeats and unwanted names all count.
 */
#include "internal/gdmodule/gdmodule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cvn::gdmodule {
namespace {

using Names = std::vector<std::string>;

TEST(InitSymbolsTest, RegisterTypesHeader) {
  const std::string header = R"(#ifndef SPINE_REGISTER_TYPES_H
#define SPINE_REGISTER_TYPES_H

#include "modules/register_module_types.h"

void initialize_spine_godot_module(ModuleInitializationLevel p_level);
void uninitialize_spine_godot_module(ModuleInitializationLevel p_level);

#endif // SPINE_REGISTER_TYPES_H
)";
  // The uninitialize line adds nothing: its "initialize_" follows "un", where no word starts.
  EXPECT_EQ(InitSymbols(header), Names{"spine_godot"});
}

TEST(InitSymbolsTest, Cases) {
  struct Case {
    std::string name;
    std::string source;
    Names want;
  };
  // After "initialize_" the empty-name case has only "_module(" left, which leaves no character
  // for the name. The bytes \xc3\xa9 are not ASCII word characters, so a word starts after them
  // and "c" is found. "B" (0x42) sorts before "a" (0x61), and \v is outside RE2's \s.
  const std::vector<Case> cases = {
      {"duplicates and spacing",
       "initialize_zeta_module(a);\ninitialize_zeta_module(b);\ninitialize_alpha_module (c);",
       {"alpha", "zeta"}},
      {"line break before the parenthesis", "void initialize_foo_module\r\n\t(int);", {"foo"}},
      {"greedy name", "initialize_a_module_b_module(x)", {"a_module_b"}},
      {"name with underscores", "initialize_foo_bar_module(", {"foo_bar"}},
      {"no word boundary", "my_initialize_foo_module(); xinitialize_bar_module();", {}},
      {"boundary after a non-word character",
       "::initialize_a_module();(initialize_b_module();\xc3\xa9initialize_c_module(",
       {"a", "b", "c"}},
      {"byte order",
       "initialize_b_module( initialize_B_module( initialize_a_module(",
       {"B", "a", "b"}},
      {"no parenthesis", "initialize_foo_module;\n// initialize_bar_module is called later", {}},
      {"empty name", "initialize__module(", {}},
      {"other white space is not skipped", "initialize_foo_module\v(", {}},
      {"invalid UTF-8 around a call", "\xff\xfe initialize_ok_module(\xc3", {"ok"}},
      {"no module functions", "#pragma once\nvoid register_types();\n", {}},
      {"empty text", "", {}},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the whole table shares one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InitSymbols(c.source), c.want);
  }
}

}  // namespace
}  // namespace cvn::gdmodule
