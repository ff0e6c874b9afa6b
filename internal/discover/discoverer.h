// Version discovery: the service record `Discoverer`, the collaborators it is given, and the
// discovery of engine releases from the tags of an engine repository.
//
// Discovery proposes catalog content to administrators; it never writes the catalog. It reads
// git through `GitRunner`, module mirrors through `Mirror` (the shared module registry, so
// discovery and builds of one endpoint share one mirror and its lock) and forge release notes
// through `Forge`. `EngineVersions` asks the engine repository for its tags directly (no mirror,
// nothing stored) and proposes the newest stable patch of every minor of a major.
//
// Thread-safety: a Discoverer is built once at start-up and shared; its fields are not changed
// afterwards (missingWikis guards itself), and every method may run on any number of threads.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/discover/candidate.h"
#include "internal/discover/query.h"
#include "internal/gitcmd/runner.h"
#include "internal/registry/registry.h"

namespace cvn::discover {

// Runs git with exactly these arguments under the context and returns its standard output with
// surrounding white space trimmed, or an error naming the command.
class GitRunner {
 public:
  virtual ~GitRunner() = default;
  virtual Result<std::string> Run(const Context& ctx,
                                  const std::vector<std::string>& args) const = 0;
};

// Capability of a GitRunner: runs git with `input` on its standard input and returns standard
// output exactly as git wrote it (not trimmed), for the batch modes of "git cat-file", which
// answer many object reads from one process. Errors as Run's.
class GitInputRunner {
 public:
  virtual ~GitInputRunner() = default;
  virtual Result<std::string> RunInput(const Context& ctx, const std::vector<std::string>& args,
                                       std::string input) const = 0;
};

// Makes sure the bare mirror of `endpoint` exists and is up to date, then runs `fn` on its path
// while holding that mirror's lock, and returns fn's result unchanged (a sync failure is
// returned without calling fn). `fn` runs inside the call, on the calling thread.
class Mirror {
 public:
  virtual ~Mirror() = default;
  virtual Status WithMirror(const Context& ctx, std::string_view endpoint,
                            const std::function<Status(const std::string& mirror)>& fn) const = 0;
};

// The body of the forge release of `tag` of the repository at `endpoint`, or "" on any failure
// (an unknown host, no such release, a refused token, a network failure, a time-out). Never an
// error: release notes are an optional extra source.
class Forge {
 public:
  virtual ~Forge() = default;
  virtual std::string ReleaseBody(const Context& ctx, std::string_view endpoint,
                                  std::string_view tag) const = 0;
};

// The git runner of the sources side as a GitRunner (and a GitInputRunner, with the same
// environment and error texts).
class GitCmdRunner final : public GitRunner, public GitInputRunner {
 public:
  explicit GitCmdRunner(gitcmd::Runner runner) : runner_(std::move(runner)) {}
  // GitRunner:
  Result<std::string> Run(const Context& ctx, const std::vector<std::string>& args) const override {
    return runner_.Run(ctx, args);
  }
  // GitInputRunner:
  Result<std::string> RunInput(const Context& ctx, const std::vector<std::string>& args,
                               std::string input) const override;

 private:
  const gitcmd::Runner runner_;
};

// The module registry as a Mirror. A copy of a Registry shares its lock table, so this adapter
// takes the same mirror locks as the builds do. Its syncs run for an administrator's request, so
// they do not wait the fetch limits of builds: one that receives nothing for kRemoteAnswerTimeout
// (remote.h) is stopped, and none is bounded otherwise but by the request's deadline. The mirror
// error then carries a gitcmd::FetchStopped payload.
class RegistryMirror final : public Mirror {
 public:
  explicit RegistryMirror(registry::Registry registry)
      : registry_(ForDiscovery(std::move(registry))) {}
  // Mirror:
  Status WithMirror(const Context& ctx, std::string_view endpoint,
                    const std::function<Status(const std::string& mirror)>& fn) const override {
    return registry_.WithMirror(ctx, endpoint, fn);
  }

 private:
  // `registry` with the fetch limits of discovery in place of those of builds.
  static registry::Registry ForDiscovery(registry::Registry registry);

  const registry::Registry registry_;
};

// A set of texts shared by concurrent discoveries; entries are added and never removed.
class StringSet {
 public:
  bool Contains(const std::string& s) const {
    std::lock_guard lock(mu_);
    return set_.contains(s);
  }
  void Add(const std::string& s) {
    std::lock_guard lock(mu_);
    set_.insert(s);
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> set_;  // protected by mu_
};

// One ref to examine: its name (the version label), what git reads (the bare tag name for a tag,
// so that a tag wins over a branch of the same name; "refs/heads/" + name for a branch) and its
// kind.
struct scannedRef {
  std::string name;
  std::string rev;
  RefKind kind;
};

struct docEntry;
struct scannedDoc;
class blobReader;
class RefObjects;

struct Discoverer {
  // Runs git commands; null: discovery is not configured.
  std::shared_ptr<const GitRunner> Git;
  // Wiki endpoints found unreadable, remembered for the life of the process (guards itself, so
  // const discoveries may add to it).
  mutable StringSet missingWikis;
  // Cached bare mirrors of module repositories.
  std::shared_ptr<const discover::Mirror> Mirrors;
  // The engine repository used when a request names none.
  std::string EngineRepo;
  // Release-note client; null when no forge host has a token.
  std::shared_ptr<const discover::Forge> Forge;

  // The stable releases of engine `major` in `repository` (used as given when it holds anything
  // but white space, else EngineRepo): "git ls-remote --tags -- <repository>" through a
  // RemoteLister (remote.h: at most kRemoteAnswerTimeout, no redirect followed), then
  // SelectEngineTags. Errors, in this order: "discovery is not configured" (no Git), "no engine
  // repository is configured to discover from", "major version must not be negative", and "list
  // tags of <repository>: <short reason>" (ListFailureReason: "no answer within 20s", "the
  // repository answered with a redirect", "no repository was found there", ...; the error of
  // `ctx` when it ended); credentials in the repository are shown as "xxxxx". No stable tag of
  // that major is an empty list.
  Result<std::vector<EngineCandidate>> EngineVersions(const Context& ctx,
                                                      std::string_view repository, int major) const;

  // Proposes catalog versions for the module at `endpoint`: every tag (newest first) and the
  // most recently committed branches, each with the engine bounds its evidence supports, its
  // build targets, suggestions and notes (see modules.cc for the rules). The whole scan runs
  // under the module mirror's lock. Branches that end up without a minimum are left out; tags
  // never are. Errors: "module discovery is not configured" (no Git or Mirrors), "this module
  // has no endpoint to discover from", and "discover releases of <endpoint>: <cause>" for a
  // failed synchronisation, a failed ref listing or a context that ended during the scan (no
  // partial result), or "discover releases of <endpoint>: could not fetch from <endpoint>: no
  // data received for 20s" when the mirror's sync was stopped for receiving nothing (see
  // RegistryMirror). Unreadable documents, tag messages, wikis and release notes are not errors.
  Result<std::vector<ModuleCandidate>> ModuleVersions(const Context& ctx, std::string_view endpoint,
                                                      const ModuleOptions& options) const;

  // ---- Documentation, tag messages and the wiki (docs.cc) ----

  // The documentation files of `revision` in `mirror` (see docs.h). Never fails: an unreadable
  // tree has none.
  std::vector<docEntry> listDocs(const Context& ctx, const std::string& mirror,
                                 std::string_view revision, bool in_wiki) const;
  // The documentation texts of `revision`, read through `blobs`, each located at
  // "<path> <suffix>"; unreadable files are skipped.
  std::vector<scannedDoc> docsAt(const Context& ctx, blobReader& blobs, std::string_view revision,
                                 std::string_view suffix, bool in_wiki) const;
  // scanDocs(docsAt(...), version, kind, scope).
  std::vector<Evidence> evidenceAt(const Context& ctx, blobReader& blobs, std::string_view revision,
                                   std::string_view suffix, Scope scope, std::string_view version,
                                   std::string_view kind, bool in_wiki) const;
  // The evidence in the message of the annotated tag `tag`; nothing for a lightweight tag, a
  // message without a body, or a tag object larger than 262144 bytes. `objects`, when given,
  // answers the read from its prefetched objects.
  std::vector<Evidence> tagMessageEvidence(const Context& ctx, const std::string& mirror,
                                           std::string_view tag,
                                           const RefObjects* objects = nullptr) const;
  // The documents of the module's wiki at `endpoint` and a note: none and no note when the
  // module has no wiki endpoint or it is remembered as unreadable; none and the note "the wiki
  // at <wiki> could not be read; nothing in it was used" when it cannot be mirrored. Only a real
  // failure is remembered; a failure because `ctx` ended is tried again by the next call.
  std::pair<std::vector<scannedDoc>, std::string> wikiDocs(const Context& ctx,
                                                           std::string_view endpoint) const;
  bool noWiki(const std::string& wiki) const { return missingWikis.Contains(wiki); }
  void rememberNoWiki(const std::string& wiki) const { missingWikis.Add(wiki); }

  // ---- Module discovery steps (modules.cc) ----

  // One candidate for `ref`, deep-scanned when `deep`, with `shared` the default-branch and wiki
  // documents.
  ModuleCandidate candidateFor(const Context& ctx, blobReader& blobs, std::string_view endpoint,
                               bool deep, const scannedRef& ref,
                               const std::vector<scannedDoc>& shared,
                               const RefObjects* objects = nullptr) const;
  // The one module name the register_types.h of `revision` declares, else "".
  std::string moduleDirAt(const Context& ctx, const std::string& mirror,
                          std::string_view revision) const;
};

// The ref names in "git for-each-ref --format=%(refname)" output: lines trimmed, empty ones
// skipped, `prefix` removed where a line starts with it, order kept.
std::vector<std::string> splitRefs(std::string_view output, std::string_view prefix);

// The tag names in "git ls-remote" output, each once in the order first seen: lines (trimmed)
// of a 40-digit lower-case object id, white space and a ref name under "refs/tags/"; the peeled
// entries ("^{}") and empty names are left out.
std::vector<std::string> ParseLsRemoteTags(std::string_view output);

// The newest stable release of every minor of `major` among the tags: tags that parse as engine
// versions with the status exactly "stable"; per minor the highest patch (the first seen on a
// tie); sorted by minor.
std::vector<EngineCandidate> SelectEngineTags(const std::vector<std::string>& tags, int major);

}  // namespace cvn::discover
