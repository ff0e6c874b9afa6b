// What module discovery reads from git about a third party's repository: tree listings
// ("git ls-tree -r -l --full-name") and the answers of "git cat-file --batch-check" and
// "--batch".
//
// Properties: a listing gives at most 12 documentation entries, each a blob path that classifies
// as documentation, with no line break in it; a batch answer either fails or gives, for names
// that were asked for only, types and sizes that were in it and contents no longer than it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "internal/discover/docs.h"

using cvn::fuzz::Check;

namespace {

// Answers every batch with the fuzz input.
class Canned : public cvn::discover::GitInputRunner {
 public:
  explicit Canned(std::string answer) : answer_(std::move(answer)) {}
  cvn::Result<std::string> RunInput(const cvn::Context&, const std::vector<std::string>&,
                                    std::string) const override {
    return answer_;
  }

 private:
  std::string answer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (bool wiki : {false, true}) {
    const std::vector<cvn::discover::docEntry> docs = cvn::discover::DocEntriesOf(text, wiki);
    Check(docs.size() <= cvn::discover::kMaxDocs, "more than 12 documents");
    for (const cvn::discover::docEntry& d : docs) {
      Check(cvn::discover::classify(d.path, wiki).second, "an entry that is no document");
      Check(d.path.find('\n') == std::string::npos, "a path across lines");
    }
  }

  const Canned git(text);
  const std::vector<std::string> names = {"a", "HEAD:cvn.yaml", "v1.0"};
  auto checked = cvn::discover::BatchCheck(cvn::Context(), git, "/m", names);
  if (checked.has_value()) {
    for (const auto& [name, o] : *checked) {
      Check(name == "a" || name == "HEAD:cvn.yaml" || name == "v1.0", "a name not asked for");
      Check(o.size >= 0, "a negative size");
    }
  }
  auto contents = cvn::discover::BatchContents(cvn::Context(), git, "/m", names);
  if (contents.has_value()) {
    for (const auto& [oid, content] : *contents) {
      Check(content.size() <= text.size(), "a content longer than the answer");
    }
  }
  return 0;
}
