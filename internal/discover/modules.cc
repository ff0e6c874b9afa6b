// Module version discovery: every tag and the most recently committed branches of a module's
// mirror, each turned into a candidate with the evidence about the engine versions it supports.
//
// Evidence per ref: the manifest at the ref and the ref's name always; in a deep scan also the
// documentation at the ref, the annotated tag's message, the default branch's documentation and
// the wiki (both module scope) and, for a tag still without a minimum, its forge release notes.
// Deep scans are spent on the newest refs the catalog does not know yet, up to a quota per kind.
//
// The manifests and tag objects of all refs are read up front in one batch where the runner can
// take standard input; documentation blobs are read per revision in one batch. The results are
// the same as reading each object with its own git process.
#include <fmt/format.h>

#include <algorithm>

#include "internal/base/duration.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/discover/discoverer.h"
#include "internal/discover/docs.h"
#include "internal/discover/manifest.h"
#include "internal/discover/remote.h"
#include "internal/discover/scan.h"
#include "internal/gdmodule/gdmodule.h"
#include "internal/gitcmd/runner.h"

namespace cvn::discover {

namespace {

constexpr int kDefaultMaxTags = 200;
constexpr int kDefaultMaxBranches = 50;
constexpr std::string_view kRegisterTypes = "register_types.h";

// The manifest read from a prefetched object, as ReadManifestAt reads it from git.
ManifestRead ManifestFromObject(const BatchObject* o, std::string_view ref_name) {
  ManifestRead read;
  if (o == nullptr || o->type != "blob") return read;  // "cat-file blob" fails on anything else
  read.Found = true;
  if (!o->content) {
    read.Note = fmt::format("{} at {} is larger than {} bytes and was not read", kManifestFile,
                            ref_name, kMaxObjectBytes);
    return read;
  }
  Result<Manifest> m = ParseManifest(*o->content);
  if (!m) {
    read.Note = fmt::format("{} at {} is not valid YAML", kManifestFile, ref_name);
    return read;
  }
  read.Manifest = std::move(*m);
  return read;
}

std::string ManifestName(const scannedRef& ref) {
  return ref.rev + ":" + std::string(kManifestFile);
}

// The manifest at `ref`: from the prefetched objects when they were asked for it, else read
// from the mirror.
ManifestRead ReadManifest(const Context& ctx, const GitRunner& git, const std::string& mirror,
                          const scannedRef& ref, const RefObjects* objects) {
  const std::string object = ManifestName(ref);
  if (objects != nullptr && objects->asked(object)) {
    return ManifestFromObject(objects->find(object), ref.name);
  }
  return ReadManifestAt(ctx, git, mirror, ref.rev, ref.name);
}

// What the manifest at a ref gives: at most one evidence record, the build targets with their
// notes, and why it gives no minimum when it does not.
struct ManifestFindings {
  std::vector<Evidence> evidence;
  std::string note;
  discover::Targets targets;
  std::vector<std::string> target_notes;
};

// The evidence of a manifest that declares the minimum `min`, with its maximum when it declares
// one.
Evidence ManifestEvidence(const Manifest& m, const EngineMinimum& min, std::string_view ref_name) {
  Evidence e;
  e.Bounds.MinMajor = min.Major;
  e.Bounds.MinMinor = min.Minor;
  std::string excerpt = "min_godot: " + std::string(TrimUnicodeSpace(m.MinGodot));
  if (const std::optional<EngineMaximum> max = maximumFromManifest(m)) {
    e.Bounds.MaxMajor = max->Major;
    e.Bounds.MaxMinor = max->Minor;
    excerpt += ", max_godot: " + std::string(TrimUnicodeSpace(m.MaxGodot));
  }
  e.Source = std::string(kSourceManifest);
  e.Scope = Scope::VersionScope;
  e.Confidence = Confidence::Exact;
  e.Location = fmt::format("{} at {}", kManifestFile, ref_name);
  e.Excerpt = trimExcerpt(excerpt);
  e.Why = "the module declares it";
  return e;
}

ManifestFindings FindingsOf(const ManifestRead& read, std::string_view ref_name) {
  ManifestFindings out;
  if (!read.Manifest) {
    out.note = read.Note;  // not valid YAML, too large, or nothing at all
    return out;
  }
  const Manifest& m = *read.Manifest;
  ManifestTargets t = targetsFromManifest(m);
  out.targets = std::move(t.Targets);
  for (const std::string& note : t.Notes) {
    out.target_notes.push_back(fmt::format("{} at {} lists {}; the restriction was ignored",
                                           kManifestFile, ref_name, note));
  }
  if (const std::optional<EngineMinimum> min = minimumFromManifest(m)) {
    out.evidence.push_back(ManifestEvidence(m, *min, ref_name));
  } else if (!TrimUnicodeSpace(m.MinGodot).empty()) {
    out.note = fmt::format("{} at {} declares min_godot {}, which is not a major.minor version",
                           kManifestFile, ref_name, Quote(m.MinGodot));
  } else {
    out.note = fmt::format("{} at {} does not declare min_godot", kManifestFile, ref_name);
  }
  return out;
}

// The minimum an engine version in the ref's name gives, for branches too.
std::optional<Evidence> RefNameEvidence(const std::string& ref_name) {
  const std::optional<EngineMinimum> min = MinimumFromRefName(ref_name);
  if (!min) return std::nullopt;
  Evidence e;
  e.Bounds.MinMajor = min->Major;
  e.Bounds.MinMinor = min->Minor;
  e.Source = std::string(kSourceTag);
  e.Scope = Scope::VersionScope;
  e.Confidence = Confidence::Exact;
  e.Location = "the tag name";
  e.Excerpt = trimExcerpt(ref_name);
  e.Why = "the tag names an engine";
  return e;
}

void Append(std::vector<Evidence>& to, std::vector<Evidence> more) {
  to.insert(to.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// The deep scan's documents: those at the ref, a tag's message, then the shared documents.
void AddDocumentEvidence(const Discoverer& d, const Context& ctx, blobReader& blobs,
                         const scannedRef& ref, const std::vector<scannedDoc>& shared,
                         const RefObjects* objects, std::vector<Evidence>& evidence) {
  Append(evidence, d.evidenceAt(ctx, blobs, ref.rev, "at " + ref.name, Scope::VersionScope,
                                ref.name, ref.kind, false));
  if (ref.kind == kRefTag) {
    Append(evidence, d.tagMessageEvidence(ctx, blobs.mirror(), ref.name, objects));
  }
  // Kind "tag" so that prose of the default branch is never raised for a branch.
  Append(evidence, scanDocs(shared, ref.name, kRefTag, Scope::ModuleScope));
}

// The findings in the forge's release notes of `tag`. Notes that name several engine versions
// say less about each: every release-note record then drops to strong.
void AddReleaseNoteEvidence(const Forge& forge, const Context& ctx, std::string_view endpoint,
                            const std::string& tag, std::vector<Evidence>& evidence) {
  const std::string body = forge.ReleaseBody(ctx, endpoint, tag);
  if (body.empty()) return;
  std::vector<Evidence> found =
      Scan(body, kSourceRelease, fmt::format("the {} release notes", tag), tag);
  for (Evidence& e : found) {
    e.Scope = Scope::VersionScope;
    e.Confidence = Confidence::Exact;
  }
  Append(evidence, std::move(found));
  if (countEngineVersions(body) <= 1) return;
  for (Evidence& e : evidence) {
    if (e.Source != kSourceRelease) continue;
    e.Confidence = Confidence::Strong;
    e.Why = "one of several engine versions named in the release notes";
  }
}

// Why a ref ended without a minimum: the manifest's reason when it has one.
std::string UnresolvedNote(const std::string& manifest_note, std::string_view kind) {
  if (!manifest_note.empty()) return manifest_note;
  return fmt::format(
      "nothing in {}, the {} name, or the module's documentation names a Godot version",
      kManifestFile, kind);
}

}  // namespace

std::vector<std::string> splitRefs(std::string_view output, std::string_view prefix) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = TrimUnicodeSpace(output.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    if (line.starts_with(prefix)) line.remove_prefix(prefix.size());
    out.emplace_back(line);
  }
  return out;
}

std::string Discoverer::moduleDirAt(const Context& ctx, const std::string& mirror,
                                    std::string_view revision) const {
  Result<CappedObject> read = ReadObjectCapped(
      ctx, *Git, mirror, "blob", std::string(revision) + ":" + std::string(kRegisterTypes));
  if (!read || !read->Content) return "";
  const std::vector<std::string> names = gdmodule::InitSymbols(*read->Content);
  return names.size() == 1 ? names.front() : "";
}

ModuleCandidate Discoverer::candidateFor(const Context& ctx, blobReader& blobs,
                                         std::string_view endpoint, bool deep,
                                         const scannedRef& ref,
                                         const std::vector<scannedDoc>& shared,
                                         const RefObjects* objects) const {
  ManifestFindings manifest =
      FindingsOf(ReadManifest(ctx, *Git, blobs.mirror(), ref, objects), ref.name);
  std::vector<Evidence> evidence = std::move(manifest.evidence);
  if (std::optional<Evidence> e = RefNameEvidence(ref.name)) evidence.push_back(std::move(*e));
  if (deep) AddDocumentEvidence(*this, ctx, blobs, ref, shared, objects, evidence);

  ModuleCandidate c = Resolve(ref.name, ref.kind, evidence);
  // Release notes cost a forge request: they are asked for only when nothing else gave a minimum.
  if (c.NeedsReview()) {
    if (deep && ref.kind == kRefTag && Forge) {
      AddReleaseNoteEvidence(*Forge, ctx, endpoint, ref.name, evidence);
    }
    c = Resolve(ref.name, ref.kind, evidence);
    if (c.NeedsReview() && c.Note.empty()) c.Note = UnresolvedNote(manifest.note, ref.kind);
  }
  c.Targets = std::move(manifest.targets);
  c.TargetNotes = std::move(manifest.target_notes);
  return c;
}

namespace {

// Every tag of the mirror (newest first) and its most recently committed branches, at most
// `max_branches` of them.
Result<std::vector<scannedRef>> ListRefs(const Context& ctx, const GitRunner& git,
                                         const std::string& mirror, int max_branches) {
  Result<std::string> tags = git.Run(ctx, {"-C", mirror, "for-each-ref", "--sort=-creatordate",
                                           "--format=%(refname)", "refs/tags"});
  if (!tags) return Wrap(tags.error(), "list tags");
  Result<std::string> heads = git.Run(ctx, {"-C", mirror, "for-each-ref", "--sort=-committerdate",
                                            "--format=%(refname)", "refs/heads"});
  if (!heads) return Wrap(heads.error(), "list branches");

  std::vector<scannedRef> refs;
  for (std::string& t : splitRefs(*tags, "refs/tags/")) {
    refs.push_back(scannedRef{t, t, std::string(kRefTag)});
  }
  std::vector<std::string> branches = splitRefs(*heads, "refs/heads/");
  if (branches.size() > static_cast<std::size_t>(max_branches)) branches.resize(max_branches);
  for (std::string& b : branches) {
    refs.push_back(scannedRef{b, "refs/heads/" + b, std::string(kRefBranch)});
  }
  return refs;
}

// Which refs are deep-scanned, and the objects to read up front for all of them.
struct ScanPlan {
  std::vector<bool> deep;
  std::vector<std::string> prefetch;
};

// Deep scans go to the newest refs of each kind the catalog does not know, up to the kind's
// quota. Every ref's manifest is prefetched, and the tag object of every deep-scanned tag.
ScanPlan PlanScan(const std::vector<scannedRef>& refs, const ModuleOptions& options, int max_tags,
                  int max_branches) {
  ScanPlan plan;
  plan.deep.assign(refs.size(), false);
  int tag_quota = max_tags;
  int branch_quota = max_branches;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const scannedRef& ref = refs[i];
    int& quota = ref.kind == kRefTag ? tag_quota : branch_quota;
    if (options.Deep && !options.Known.contains(ref.name) && quota > 0) {
      plan.deep[i] = true;
      --quota;
      if (ref.kind == kRefTag) plan.prefetch.push_back(ref.name);
    }
    plan.prefetch.push_back(ManifestName(ref));
  }
  return plan;
}

}  // namespace

Result<std::vector<ModuleCandidate>> Discoverer::ModuleVersions(
    const Context& ctx, std::string_view endpoint, const ModuleOptions& options) const {
  if (!Git || !Mirrors) return Error("module discovery is not configured");
  if (TrimUnicodeSpace(endpoint).empty()) {
    return Error("this module has no endpoint to discover from");
  }
  const int max_branches = options.MaxBranches > 0 ? options.MaxBranches : kDefaultMaxBranches;
  const int max_tags = options.MaxTags > 0 ? options.MaxTags : kDefaultMaxTags;
  std::vector<ModuleCandidate> out;
  std::string module_dir;
  std::string wiki_note;
  const Status scanned =
      Mirrors->WithMirror(ctx, endpoint, [&](const std::string& mirror) -> Status {
        CVN_ASSIGN_OR_RETURN(const std::vector<scannedRef> refs,
                             ListRefs(ctx, *Git, mirror, max_branches));

        // The documents every ref shares: the default branch's and the wiki's.
        blobReader blobs(*Git, mirror);
        std::vector<scannedDoc> shared;
        if (options.Deep) shared = docsAt(ctx, blobs, "HEAD", "on the default branch", false);
        if (options.Directory) module_dir = moduleDirAt(ctx, mirror, "HEAD");
        if (options.Deep && options.Wiki) {
          auto [wiki, note] = wikiDocs(ctx, endpoint);
          shared.insert(shared.end(), std::make_move_iterator(wiki.begin()),
                        std::make_move_iterator(wiki.end()));
          wiki_note = std::move(note);
        }

        const ScanPlan plan = PlanScan(refs, options, max_tags, max_branches);
        const std::optional<RefObjects> objects =
            RefObjects::Load(ctx, *Git, mirror, plan.prefetch);
        for (std::size_t i = 0; i < refs.size(); ++i) {
          if (ctx.Done()) return ctx.Err();
          ModuleCandidate c = candidateFor(ctx, blobs, endpoint, plan.deep[i], refs[i], shared,
                                           objects ? &*objects : nullptr);
          if (refs[i].kind == kRefBranch && c.NeedsReview()) continue;
          out.push_back(std::move(c));
        }
        // The last ref's reads fail quietly when the context ends during them; that must not pass
        // for a complete answer.
        return ctx.Err();
      });
  if (!scanned) {
    const std::string shown = gitcmd::RedactURLs(std::string(endpoint));
    // The mirror's words name the stall limit of builds, which is not the one that stopped it.
    if (As<gitcmd::FetchStopped>(scanned.error()) != nullptr && !ctx.Done()) {
      return Error::WithCause(
          fmt::format("discover releases of {}: could not fetch from {}: no data received for {}",
                      shown, shown, FormatDuration(Duration(kRemoteAnswerTimeout))),
          scanned.error());
    }
    return Wrap(scanned.error(), "discover releases of " + shown);
  }
  if (!out.empty()) {
    if (!module_dir.empty()) out.front().ModuleDir = module_dir;
    if (!wiki_note.empty()) out.front().Notes.push_back(wiki_note);
  }
  return out;
}

}  // namespace cvn::discover
