// The public progress classifier over a build's output.
//
// The first input byte picks the size of the writes; the rest is the output. Properties: only
// the six known kinds are emitted, each at most once, compiler output first; the events do not
// depend on how the output is cut into writes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "internal/publiclog/writer.h"

using cvn::fuzz::Check;

namespace {

std::vector<std::string> Events(std::string_view output, std::size_t piece) {
  std::vector<std::string> events;
  auto w = cvn::publiclog::NewWriter(
      [&events](const cvn::publiclog::Kind& k) { events.push_back(k.Text()); });
  for (std::string_view rest = output; !rest.empty();) {
    w->Write(rest.substr(0, piece));
    rest.remove_prefix(std::min(piece, rest.size()));
  }
  w->Close();
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cvn::fuzz::Input in(data, size);
  const std::size_t piece = 1 + in.Byte() % 37;
  const std::string_view output = in.Rest();

  const std::vector<std::string> whole = Events(output, output.size() + 1);
  std::set<std::string> seen;
  for (const std::string& e : whole) {
    Check(!cvn::publiclog::Kind(e).Message().empty(), "an unknown kind was emitted");
    Check(seen.insert(e).second, "a kind was emitted twice");
  }
  Check(output.empty() == whole.empty(), "output without compiler_output");
  if (!whole.empty()) Check(whole.front() == "compiler_output", "compiler_output is not first");
  Check(Events(output, piece) == whole, "events depend on how the output is written");
  Check(Events(output, 1) == whole, "events differ when the output comes byte by byte");
  return 0;
}
