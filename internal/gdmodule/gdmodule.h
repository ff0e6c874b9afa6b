// Engine module symbols in source text.
//
// An engine module registers itself through a pair of functions named after it,
// initialize_<name>_module and uninitialize_<name>_module, usually declared in its
// register_types.h. `InitSymbols` lists the module names whose initialize function a source text
// mentions, so that version discovery and workspace assembly learn which engine modules a module
// repository provides.
//
// Thread-safety: pure; the pattern is compiled once and shared read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cvn::gdmodule {

// The distinct names N of every "initialize_N_module(" in `source` (white space, line breaks
// included, may stand before the parenthesis), sorted in ascending byte order; empty when there
// is none. "initialize_" must start a word: "my_initialize_foo_module(" does not count. The name
// is the longest that still leaves "_module" before the parenthesis, so
// "initialize_a_module_b_module(" yields "a_module_b". The text is read as bytes; any encoding
// outside ASCII is harmless.
std::vector<std::string> InitSymbols(std::string_view source);

}  // namespace cvn::gdmodule
