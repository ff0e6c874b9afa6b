// Documentation sources of module discovery: which files of a module repository (or its wiki)
// count as documentation and of which kind, how they are listed, read and cached, how the
// evidence found in them is scoped, and where a module's wiki lives. The Discoverer methods that
// read them (listDocs, docsAt, evidenceAt, tagMessageEvidence, wikiDocs) are declared in
// discoverer.h and defined in docs.cc.
//
// Limits: at most 12 documents per revision and 262144 bytes per document; each blob is read
// once per reader. Every failure here gives fewer documents or less evidence, never an error.
//
// Object reads: where the git runner can take standard input (GitInputRunner), many objects are
// read by one "git cat-file --batch" process instead of one process each; the results are the
// same either way.
//
// Thread-safety: classify, scanDocs and WikiEndpoint are pure. A blobReader or RefObjects
// belongs to one task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discover/discoverer.h"
#include "internal/discover/evidence.h"

namespace cvn::discover {

// The most documentation files kept per revision, and the largest one read.
inline constexpr std::size_t kMaxDocs = 12;
inline constexpr std::int64_t kMaxDocBytes = 262144;

// A documentation file found in a tree.
struct docEntry {
  std::string path;    // full path from the repository root
  std::string oid;     // the blob's object id
  std::string source;  // its kind: "readme", "changelog", "docs" or "wiki"

  friend bool operator==(const docEntry&, const docEntry&) = default;
};

// A documentation text ready for scanning.
struct scannedDoc {
  std::string source;    // its kind
  std::string location;  // where it was read, as administrators see it
  std::string body;

  friend bool operator==(const scannedDoc&, const scannedDoc&) = default;
};

// The kind of the file at `path` and whether it is documentation at all. The lower-cased path's
// base name must have the extension ".md", ".markdown", ".rst", ".txt" or none (taken from the
// base name's last point). In a wiki every such file is "wiki". Otherwise a base name starting
// "readme" is "readme"; one starting "changelog", "changes", "history" or "news" is "changelog"
// (both at any depth); a path under "docs/", "doc/" or "documentation/" with at most two slashes
// is "docs"; anything else is not documentation.
std::pair<std::string, bool> classify(std::string_view path, bool in_wiki);

// The documentation entries of "git ls-tree -r -l --full-name" output, in listing order: blob
// lines whose path classifies, whose size reads as a decimal number no larger than kMaxDocBytes,
// at most kMaxDocs of them (skipped files do not count).
std::vector<docEntry> DocEntriesOf(std::string_view ls_tree, bool in_wiki);

// Scans each document (Scan with its kind, its location and `version`), gives every finding
// `scope`, and, for a branch read at its own revision (kind "branch", VersionScope), raises
// strong prose to exact. Findings in document order.
std::vector<Evidence> scanDocs(const std::vector<scannedDoc>& docs, std::string_view version,
                               std::string_view kind, Scope scope);

// The wiki repository of a module endpoint: the trimmed endpoint without trailing slashes and one
// trailing ".git", followed by ".wiki.git". None for a blank endpoint, a local one (starting
// "file://", "/" or "."), or one that already is a wiki (ending ".wiki").
std::optional<std::string> WikiEndpoint(std::string_view endpoint);

// One object as "git cat-file --batch-check" reports it.
struct BatchObject {
  std::string oid;
  std::string type;                    // "blob", "tree", "commit" or "tag"
  std::int64_t size = 0;               // its size in bytes
  std::optional<std::string> content;  // filled by RefObjects when it was read
};

// What "git cat-file --batch-check" says of each of `names` (object ids, "<rev>:<path>", ref
// names) in the repository at `mirror`, from one process; names git does not find are left out.
// Errors: git's, or "git cat-file: unexpected output".
Result<std::map<std::string, BatchObject>> BatchCheck(const Context& ctx, const GitInputRunner& git,
                                                      const std::string& mirror,
                                                      const std::vector<std::string>& names);
// The contents of the objects `oids`, from one "git cat-file --batch" process, each trimmed of
// surrounding white space as GitRunner::Run trims its output. Errors as BatchCheck's.
Result<std::map<std::string, std::string>> BatchContents(const Context& ctx,
                                                         const GitInputRunner& git,
                                                         const std::string& mirror,
                                                         const std::vector<std::string>& oids);

// Blobs of one mirror, by object id, with a cache of the successful reads (a failure is not
// cached, so it is tried again).
class blobReader {
 public:
  blobReader(const GitRunner& git, std::string mirror) : git_(git), mirror_(std::move(mirror)) {}

  // The blob's content: "git cat-file blob <oid>", or the cache.
  Result<std::string> read(const Context& ctx, const std::string& oid);
  // Reads the entries not yet cached with one batch process when the runner can; a failure
  // leaves them to `read`.
  void prefetch(const Context& ctx, const std::vector<docEntry>& entries);

  const GitRunner& git() const { return git_; }
  const std::string& mirror() const { return mirror_; }

 private:
  const GitRunner& git_;
  const std::string mirror_;
  std::unordered_map<std::string, std::string> cache_;
};

// The objects module discovery reads at every ref (the manifest, the tag object), read up front
// in one batch. A name that was not asked for must be read the ordinary way.
class RefObjects {
 public:
  // The most content bytes one prefetch holds in memory.
  static constexpr std::int64_t kPrefetchBytes = 16 << 20;

  // Checks `names` in one batch and reads the contents of those no larger than kMaxObjectBytes
  // in another, up to kPrefetchBytes in all; a name whose content did not fit that budget counts
  // as not asked. Nothing when the runner cannot batch or a batch fails; the caller then reads
  // one object at a time.
  static std::optional<RefObjects> Load(const Context& ctx, const GitRunner& git,
                                        const std::string& mirror,
                                        const std::vector<std::string>& names);

  // Whether `name` was asked for, and what git found for it (null: no such object).
  bool asked(const std::string& name) const { return asked_.contains(name); }
  const BatchObject* find(const std::string& name) const;

 private:
  std::map<std::string, BatchObject> objects_;
  std::set<std::string> asked_;
};

}  // namespace cvn::discover
