// Collecting a build's deliverables: /src/bin copied out of the build container as a tar stream,
// each deliverable streamed from its tar entry straight into the artifact store.

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/path.h"
#include "internal/runner/runner.h"
#include "internal/runner/scons.h"

namespace cvn::runner {

namespace {

constexpr std::string_view kOutputDir = "bin";
constexpr std::size_t kReadBlock = 64 << 10;

// libarchive reads the copy-out stream through this.
struct TarSource {
  Reader* stream = nullptr;
  std::optional<Error> error;  // the stream's own error, kept to report it unchanged
  char buf[kReadBlock];

  static la_ssize_t Read(struct archive* a, void* data, const void** block) {
    auto* src = static_cast<TarSource*>(data);
    Result<std::size_t> n = src->stream->Read(std::span<char>(src->buf, sizeof src->buf));
    if (!n) {
      src->error = n.error();
      archive_set_error(a, EIO, "%s", n.error().Text().c_str());
      return -1;
    }
    *block = src->buf;
    return static_cast<la_ssize_t>(*n);
  }
};

// The error of a failed libarchive call: the stream's own error when that caused it.
Error ArchiveError(struct archive* a, const TarSource& src) {
  if (src.error) return *src.error;
  const char* text = archive_error_string(a);
  return Error(text != nullptr ? text : "unreadable tar stream");
}

// The current entry's bytes, as the artifact store reads them.
class EntryReader final : public Reader {
 public:
  EntryReader(struct archive* a, const TarSource& src) : a_(a), src_(src) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return ArchiveError(a_, src_);
    return static_cast<std::size_t>(n);
  }

 private:
  struct archive* a_;
  const TarSource& src_;
};

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

// A tar reader over `source`, which must outlive it.
Result<ArchivePtr> OpenTar(TarSource& source) {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open(a.get(), &source, nullptr, &TarSource::Read, nullptr) != ARCHIVE_OK) {
    return ArchiveError(a.get(), source);
  }
  return a;
}

// The base name of the next regular file in the archive (directories, links and everything else
// are skipped), or nothing at its end. A stream that ends before any header at all is an empty
// archive, not a broken one, as long as nothing was collected from it yet.
Result<std::optional<std::string>> NextFile(struct archive* a, const TarSource& source,
                                            bool nothing_yet) {
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) return std::optional<std::string>();
    if (r < ARCHIVE_WARN) {
      if (r == ARCHIVE_FATAL && !source.error && nothing_yet && archive_filter_bytes(a, -1) == 0) {
        return std::optional<std::string>();
      }
      return ArchiveError(a, source);
    }
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) {
      continue;
    }
    const char* path = archive_entry_pathname(entry);
    return std::optional<std::string>(BasePath(path != nullptr ? path : ""));
  }
}

// Adds `ref` to `refs`. A later file of the same name has replaced the earlier one in the store:
// the list keeps one record per name, the one describing what is stored now.
void Record(std::vector<artifact::Ref>& refs, artifact::Ref ref) {
  for (artifact::Ref& have : refs) {
    if (have.Name == ref.Name) {
      have = std::move(ref);
      return;
    }
  }
  refs.push_back(std::move(ref));
}

Error NothingCollected(const spec::BuildSpec& spec) {
  std::string patterns;
  for (const std::string& g : ArtifactGlobs(spec.Platform)) {
    if (!patterns.empty()) patterns += " or ";
    patterns += g;
  }
  return Error(
      fmt::format("build succeeded but produced nothing matching {} in {}/", patterns, kOutputDir));
}

}  // namespace

Result<std::vector<artifact::Ref>> DockerRunner::collect(const Context& ctx,
                                                         std::string_view job_id,
                                                         std::string_view container_id,
                                                         const spec::BuildSpec& spec,
                                                         job::Output& out) const {
  Result<std::unique_ptr<ReadCloser>> tar =
      client_->CopyFromContainer(ctx, container_id, fmt::format("/src/{}", kOutputDir));
  if (!tar) {
    return Wrap(tar.error(), fmt::format("copy {} out of the build container", kOutputDir));
  }
  auto source = std::make_unique<TarSource>();
  source->stream = tar->get();
  Result<ArchivePtr> a = OpenTar(*source);
  if (!a) {
    IgnoreError((*tar)->Close(), "the read failure is the one to report");
    return Wrap(a.error(), "read build output");
  }

  std::vector<artifact::Ref> refs;
  for (;;) {
    Result<std::optional<std::string>> name = NextFile(a->get(), *source, refs.empty());
    if (!name) {
      IgnoreError((*tar)->Close(), "the read failure is the one to report");
      return Wrap(name.error(), "read build output");
    }
    if (!name->has_value()) break;
    if (!IsArtifact(**name, spec)) continue;

    EntryReader reader(a->get(), *source);
    Result<artifact::Ref> ref = options_.Store->Put(ctx, job_id, **name, reader);
    if (!ref) {
      IgnoreError((*tar)->Close(), "the store's failure is the one to report");
      return Wrap(ref.error(), fmt::format("store artifact {}", **name));
    }
    out.Write(fmt::format("collected {} ({} bytes, sha256:{})\n", **name, ref->Size, ref->SHA256));
    Record(refs, std::move(*ref));
  }
  IgnoreError((*tar)->Close(), "every entry was read; closing the stream loses nothing");
  if (refs.empty()) return NothingCollected(spec);
  return refs;
}

}  // namespace cvn::runner
