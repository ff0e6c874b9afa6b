/*
 * Finds documentation in git trees, tag messages and module wikis, and scans it for evidence of
 * engine versions. A tree listing is filtered into docEntry records, a blobReader loads their
 * contents, and scanDocs turns the texts into Evidence. Where the runner also implements
 * GitInputRunner, many objects are read by one git process; when that fails or is unavailable, the
 * code falls back to one read per object. Unreadable documents are dropped rather than reported,
 * so a scan can return less but does not fail because of them.
 */
#include "internal/discover/docs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/base/strings.h"
#include "internal/discover/manifest.h"
#include "internal/discover/scan.h"
#include "internal/gitcmd/runner.h"

namespace cvn::discover {

namespace {

// The empty entry admits names without a dot, such as "README". Entries here and in the lists
// below must be lower case, because classify compares them with a lower-cased path.
constexpr std::array<std::string_view, 5> kDocExtensions = {"", ".md", ".markdown", ".rst", ".txt"};
constexpr std::array<std::string_view, 4> kChangelogPrefixes = {"changelog", "changes", "history",
                                                                "news"};
// The trailing slash keeps a directory such as "docs-old/" from matching.
constexpr std::array<std::string_view, 3> kDocsDirs = {"docs/", "doc/", "documentation/"};

// Accepts a number only if it fills the whole text: "12" gives 12, while "", "-", "12k", "-5" and
// a value beyond 64 bits give nothing.
std::optional<std::int64_t> Decimal(std::string_view s) {
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Writes one name per line, as the batch modes of "git cat-file" expect. A name must not contain a
// line feed, or the answers would no longer pair up with the names by position.
std::string Joined(const std::vector<std::string>& names) {
  std::string input;
  for (const std::string& n : names) {
    input += n;
    input += '\n';
  }
  return input;
}

Error Unexpected() { return Error("git cat-file: unexpected output"); }

}  // namespace

// The tests run from specific to general, so "docs/README.md" is a readme and not a docs file. In
// a wiki the extension alone decides.
std::pair<std::string, bool> classify(std::string_view path, bool in_wiki) {
  const std::string p = AsciiLower(path);
  const std::size_t slash = p.rfind('/');
  const std::string_view base =
      slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  // The dot is sought in the file name only, so "v1.2/README" has no extension and passes, whereas
  // "CHANGELOG-1.2" has the extension ".2" and is refused.
  const std::size_t dot = base.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? "" : base.substr(dot);
  if (std::find(kDocExtensions.begin(), kDocExtensions.end(), ext) == kDocExtensions.end()) {
    return {"", false};
  }
  if (in_wiki) return {std::string(kSourceWiki), true};
  if (base.starts_with("readme")) return {std::string(kSourceReadme), true};
  for (std::string_view prefix : kChangelogPrefixes) {
    if (base.starts_with(prefix)) return {std::string(kSourceChangelog), true};
  }
  for (std::string_view dir : kDocsDirs) {
    // At most one directory level below the docs directory counts: "docs/a/b.md" has two slashes
    // and is taken, "docs/a/b/c.md" has three and is not.
    if (p.starts_with(dir) && std::count(p.begin(), p.end(), '/') <= 2) {
      return {std::string(kSourceDocs), true};
    }
  }
  return {"", false};
}

std::vector<docEntry> DocEntriesOf(std::string_view ls_tree, bool in_wiki) {
  std::vector<docEntry> out;
  std::size_t start = 0;
  // The limit counts accepted documents, not lines, so other files do not use it up; documents
  // after the limit are dropped in listing order.
  while (start < ls_tree.size() && out.size() < kMaxDocs) {
    std::size_t nl = ls_tree.find('\n', start);
    if (nl == std::string_view::npos) nl = ls_tree.size();
    const std::string_view line = ls_tree.substr(start, nl - start);
    start = nl + 1;
    // Mode, type, object id and size come before the tab and the path after it, so spaces in a
    // path do not disturb the fields.
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::vector<std::string_view> fields = SplitAsciiFields(line.substr(0, tab));
    if (fields.size() < 4 || fields[1] != "blob") continue;
    const std::string_view path = line.substr(tab + 1);
    auto [kind, is_doc] = classify(path, in_wiki);
    if (!is_doc) continue;
    const std::optional<std::int64_t> size = Decimal(fields[3]);
    // The size comes from the listing, so an oversized file is ruled out before anything reads it.
    if (!size || *size > kMaxDocBytes) continue;
    out.push_back(docEntry{std::string(path), std::string(fields[2]), std::move(kind)});
  }
  return out;
}

std::vector<Evidence> scanDocs(const std::vector<scannedDoc>& docs, std::string_view version,
                               std::string_view kind, Scope scope) {
  std::vector<Evidence> out;
  // Both conditions are needed: shared documents scanned for a branch, or a tag's own documents,
  // keep the confidence Scan gave them. Only strong prose evidence is raised; weaker finds stay as
  // they are.
  const bool raise_prose = kind == kRefBranch && scope == Scope::VersionScope;
  for (const scannedDoc& d : docs) {
    for (Evidence& e : Scan(d.body, d.source, d.location, version)) {
      e.Scope = scope;
      if (raise_prose && e.Prose && e.Confidence == Confidence::Strong) {
        e.Confidence = Confidence::Exact;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::optional<std::string> WikiEndpoint(std::string_view endpoint) {
  std::string_view e = TrimUnicodeSpace(endpoint);
  if (e.empty()) return std::nullopt;
  if (e.starts_with("file://") || e.starts_with("/") || e.starts_with(".")) return std::nullopt;
  while (e.ends_with('/')) e.remove_suffix(1);
  // Trailing slashes are already gone here, otherwise "host/a.git/" would keep its ".git". It
  // becomes "host/a" and finally "host/a.wiki.git".
  if (e.ends_with(".git")) e.remove_suffix(4);
  // Tested after ".git" is removed, so an endpoint that is already a wiki, "host/a.wiki.git",
  // yields none instead of a wiki of a wiki.
  if (e.empty() || e.ends_with(".wiki")) return std::nullopt;
  return std::string(e) + ".wiki.git";
}

// Git answers with one line per name in the order asked, so lines are matched to names by
// position. Names git cannot resolve are absent from the map, and a malformed line discards the
// whole result because later pairings could not be relied on.
Result<std::map<std::string, BatchObject>> BatchCheck(const Context& ctx, const GitInputRunner& git,
                                                      const std::string& mirror,
                                                      const std::vector<std::string>& names) {
  std::map<std::string, BatchObject> out;
  if (names.empty()) return out;
  CVN_ASSIGN_OR_RETURN(
      std::string answer,
      git.RunInput(ctx, {"-C", mirror, "cat-file", "--batch-check"}, Joined(names)));
  std::size_t start = 0;
  for (const std::string& name : names) {
    const std::size_t nl = answer.find('\n', start);
    if (nl == std::string::npos) return Unexpected();
    const std::string_view line = std::string_view(answer).substr(start, nl - start);
    start = nl + 1;
    // Must precede the field count, since such an answer lacks the three fields of id, type and
    // size and would otherwise fail the whole batch.
    if (line.ends_with(" missing") || line.ends_with(" ambiguous")) continue;
    const std::vector<std::string_view> f = SplitAsciiFields(line);
    const std::optional<std::int64_t> size = f.size() == 3 ? Decimal(f[2]) : std::nullopt;
    if (!size) return Unexpected();
    out[name] = BatchObject{std::string(f[0]), std::string(f[1]), *size, std::nullopt};
  }
  return out;
}

Result<std::map<std::string, std::string>> BatchContents(const Context& ctx,
                                                         const GitInputRunner& git,
                                                         const std::string& mirror,
                                                         const std::vector<std::string>& oids) {
  std::map<std::string, std::string> out;
  if (oids.empty()) return out;
  CVN_ASSIGN_OR_RETURN(std::string answer,
                       git.RunInput(ctx, {"-C", mirror, "cat-file", "--batch"}, Joined(oids)));
  const std::string_view a(answer);
  std::size_t start = 0;
  for (const std::string& oid : oids) {
    const std::size_t nl = a.find('\n', start);
    if (nl == std::string_view::npos) return Unexpected();
    const std::string_view header = a.substr(start, nl - start);
    start = nl + 1;
    if (header.ends_with(" missing") || header.ends_with(" ambiguous")) continue;
    const std::vector<std::string_view> f = SplitAsciiFields(header);
    const std::optional<std::int64_t> size = f.size() == 3 ? Decimal(f[2]) : std::nullopt;
    // A size of 5 needs at least 6 bytes after the header: the content and its line feed. Fewer
    // means the answer was cut short.
    if (!size || a.size() - start < static_cast<std::size_t>(*size) + 1) return Unexpected();
    // Trimmed because GitRunner::Run trims too, so a document looks alike whether it was read in a
    // batch or alone. The step below still uses the full size, as the next header starts after the
    // untrimmed bytes.
    out[oid] = std::string(TrimAsciiSpace(a.substr(start, static_cast<std::size_t>(*size))));
    start += static_cast<std::size_t>(*size) + 1;  // the content and its line feed
  }
  return out;
}

// Failed reads are not cached, so a later call for the same object asks git again.
Result<std::string> blobReader::read(const Context& ctx, const std::string& oid) {
  if (auto it = cache_.find(oid); it != cache_.end()) return it->second;
  CVN_ASSIGN_OR_RETURN(std::string content,
                       git_.Run(ctx, {"-C", mirror_, "cat-file", "blob", oid}));
  return cache_.emplace(oid, std::move(content)).first->second;
}

// Only warms the cache for read. Errors are swallowed because any object still absent is fetched
// singly when it is needed.
void blobReader::prefetch(const Context& ctx, const std::vector<docEntry>& entries) {
  const auto* batch = dynamic_cast<const GitInputRunner*>(&git_);
  if (batch == nullptr) return;
  std::vector<std::string> oids;
  for (const docEntry& e : entries) {
    // Identical files at different paths share one object id, which is requested once.
    if (!cache_.contains(e.oid) && std::find(oids.begin(), oids.end(), e.oid) == oids.end()) {
      oids.push_back(e.oid);
    }
  }
  if (oids.size() < 2) return;  // one object: a plain read costs the same process
  Result<std::map<std::string, std::string>> got = BatchContents(ctx, *batch, mirror_, oids);
  if (!got) return;
  for (auto& [oid, content] : *got) cache_.emplace(oid, std::move(content));
}

// Sizes are checked first so that only objects within the limits are loaded. A name in asked_ has
// a final answer, even if that is "missing" or "too large"; other names must be read by the
// caller. An empty result means the batch could not be used at all.
std::optional<RefObjects> RefObjects::Load(const Context& ctx, const GitRunner& git,
                                           const std::string& mirror,
                                           const std::vector<std::string>& names) {
  const auto* batch = dynamic_cast<const GitInputRunner*>(&git);
  if (batch == nullptr) return std::nullopt;
  Result<std::map<std::string, BatchObject>> checked = BatchCheck(ctx, *batch, mirror, names);
  if (!checked) return std::nullopt;
  RefObjects out;
  std::vector<std::string> oids;
  std::int64_t budget = kPrefetchBytes;
  for (const std::string& name : names) {
    auto it = checked->find(name);
    if (it == checked->end()) {
      out.asked_.insert(name);  // no such object
      continue;
    }
    const BatchObject& o = it->second;
    if (o.size > kMaxObjectBytes) {
      out.asked_.insert(name);  // known to be too large; never read
      continue;
    }
    // Skipping does not end the loop: with a budget of 100 and sizes 60, 50 and 30, the first and
    // third are taken and 10 remains.
    if (o.size > budget) continue;  // left to an ordinary read
    budget -= o.size;
    out.asked_.insert(name);
    if (std::find(oids.begin(), oids.end(), o.oid) == oids.end()) oids.push_back(o.oid);
  }
  Result<std::map<std::string, std::string>> contents = BatchContents(ctx, *batch, mirror, oids);
  if (!contents) return std::nullopt;
  for (auto& [name, o] : *checked) {
    if (!out.asked_.contains(name)) continue;
    // Copied, not moved, because several names may point to the same object. An object over the
    // size limit is stored with its type but without content.
    if (auto c = contents->find(o.oid); c != contents->end()) o.content = c->second;
    out.objects_.emplace(name, std::move(o));
  }
  return out;
}

// Null can mean that git has no such object or that the name was left out for the budget, so
// callers test asked() first.
const BatchObject* RefObjects::find(const std::string& name) const {
  auto it = objects_.find(name);
  return it == objects_.end() ? nullptr : &it->second;
}

std::vector<docEntry> Discoverer::listDocs(const Context& ctx, const std::string& mirror,
                                           std::string_view revision, bool in_wiki) const {
  // "-l" adds the size column DocEntriesOf requires, and "--end-of-options" stops a revision that
  // begins with a dash from being read as an option.
  Result<std::string> out = Git->Run(ctx, {"-C", mirror, "ls-tree", "-r", "-l", "--full-name",
                                           "--end-of-options", std::string(revision)});
  if (!out) return {};
  return DocEntriesOf(*out, in_wiki);
}

std::vector<scannedDoc> Discoverer::docsAt(const Context& ctx, blobReader& blobs,
                                           std::string_view revision, std::string_view suffix,
                                           bool in_wiki) const {
  const std::vector<docEntry> entries = listDocs(ctx, blobs.mirror(), revision, in_wiki);
  // Runs before the loop so that the reads below are mostly served from the cache.
  blobs.prefetch(ctx, entries);
  std::vector<scannedDoc> out;
  for (const docEntry& e : entries) {
    Result<std::string> body = blobs.read(ctx, e.oid);
    if (!body) continue;
    out.push_back(scannedDoc{e.source, fmt::format("{} {}", e.path, suffix), std::move(*body)});
  }
  return out;
}

std::vector<Evidence> Discoverer::evidenceAt(const Context& ctx, blobReader& blobs,
                                             std::string_view revision, std::string_view suffix,
                                             Scope scope, std::string_view version,
                                             std::string_view kind, bool in_wiki) const {
  return scanDocs(docsAt(ctx, blobs, revision, suffix, in_wiki), version, kind, scope);
}

std::vector<Evidence> Discoverer::tagMessageEvidence(const Context& ctx, const std::string& mirror,
                                                     std::string_view tag,
                                                     const RefObjects* objects) const {
  const std::string name(tag);
  std::string body;
  if (objects != nullptr && objects->asked(name)) {
    const BatchObject* o = objects->find(name);
    // A prefetched answer is final, so a missing object, a lightweight tag's commit and a tag too
    // large to load all end here without another git call.
    if (o == nullptr || o->type != "tag" || !o->content) return {};
    body = *o->content;
  } else {
    // A lightweight tag names a commit, which "cat-file tag" refuses.
    Result<CappedObject> read = ReadObjectCapped(ctx, *Git, mirror, "tag", name);
    if (!read || !read->Content) return {};
    body = std::move(*read->Content);
  }
  // A tag object holds header lines, a blank line, then the message. Scanning starts after the
  // first blank line so that header text is not taken for evidence.
  const std::size_t blank = body.find("\n\n");
  if (blank == std::string::npos) return {};
  const std::string_view message = std::string_view(body).substr(blank + 2);
  std::vector<Evidence> found =
      Scan(message, kSourceTagMessage, fmt::format("the {} tag message", tag), tag);
  // Counted over the whole message, so two named versions lower every find to strong, while a
  // single one makes its finds exact.
  const bool several = countEngineVersions(message) > 1;
  for (Evidence& e : found) {
    e.Scope = Scope::VersionScope;
    e.Confidence = several ? Confidence::Strong : Confidence::Exact;
    if (several) e.Why = "one of several engine versions named in the tag message";
  }
  return found;
}

std::pair<std::vector<scannedDoc>, std::string> Discoverer::wikiDocs(
    const Context& ctx, std::string_view endpoint) const {
  const std::optional<std::string> wiki = WikiEndpoint(endpoint);
  if (!wiki || noWiki(*wiki) || !Git || !Mirrors) return {};
  std::vector<scannedDoc> docs;
  // The reader is created inside the callback because the mirror may be used only while its lock
  // is held. The texts leave through `docs`, as the callback can return only a status.
  const Status st = Mirrors->WithMirror(ctx, *wiki, [&](const std::string& mirror) {
    blobReader blobs(*Git, mirror);
    docs = docsAt(ctx, blobs, "HEAD", "in the wiki", /*in_wiki=*/true);
    for (scannedDoc& d : docs) d.source = std::string(kSourceWiki);
    return OkStatus();
  });
  if (st) return {std::move(docs), ""};
  // A wiki that failed only because this request ran out of time or was cancelled is tried
  // again next time; anything else (no such repository, a refusal) is remembered.
  const bool ctx_ended =
      ctx.Done() || Is(st.error(), ErrCanceled) || Is(st.error(), ErrDeadlineExceeded);
  if (!ctx_ended) rememberNoWiki(*wiki);
  // The note appears for a timed-out attempt too. Once a wiki is remembered as unreadable, later
  // calls return early with no documents and no note.
  return {{},
          fmt::format("the wiki at {} could not be read; nothing in it was used",
                      gitcmd::RedactURLs(*wiki))};
}

}  // namespace cvn::discover
