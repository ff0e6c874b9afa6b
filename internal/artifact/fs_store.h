// The file-system artifact store: artifacts as files under one directory.
//
// Layout under Root:
//   <Root>/<job id>/                     one directory per job (0755), made by the job's first Put
//   <Root>/<job id>/<name>               the content (0600)
//   <Root>/<job id>/<name>.meta.json     the sidecar: the Ref as compact JSON, no newline (0644)
//   <Root>/<job id>/.<name>.<suffix>     temporary files that exist only while a Put writes
// Modes are the ones requested at creation; the process's umask applies.
//
// Readers find an artifact only through its sidecar. Put writes the content to a temporary file,
// syncs it and renames it into place, and only then writes the sidecar the same way (temporary
// file, sync, rename, directory sync). Replacing an artifact first removes its old sidecar, so an
// old record never describes new content. A Put interrupted at any point leaves either no sidecar
// (the artifact reads as not found until Delete removes the job's directory) or a complete one.
//
// The store holds no lock and no mutable state: share one instance between all threads. The
// context arguments are not consulted; file-system calls are not interruptible.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/artifact/artifact.h"

namespace cvn::artifact {

class FSStore final : public Store {
 public:
  // A store over `root`, which the caller creates (start-up: <data_dir>/artifacts, 0755).
  explicit FSStore(std::string root) : root_(std::move(root)) {}

  // The directory that holds all artifacts.
  const std::string& Root() const { return root_; }

  // Store:
  Status Delete(const Context& ctx, std::string_view job_id) override;
  // The job's artifacts with a readable sidecar, by name in byte order (as an S3 listing).
  Result<std::vector<Ref>> List(const Context& ctx, std::string_view job_id) override;
  Result<Opened> Open(const Context& ctx, std::string_view job_id, std::string_view name) override;
  // Failures: "create artifact dir: <cause>", "create temp artifact: <cause>", "write artifact:
  // <cause>" (the reader's error or a write error), "sync artifact: <cause>", "close artifact:
  // <cause>", "commit artifact: <cause>", "write artifact metadata: <cause>".
  Result<Ref> Put(const Context& ctx, std::string_view job_id, std::string_view name,
                  Reader& r) override;
  // A missing sidecar is ErrArtifactNotFound itself; a sidecar that does not decode gives
  // "read artifact metadata: <cause>"; other read errors are returned unchanged. The record is
  // returned as stored, nothing recomputed from the content.
  Result<Ref> Stat(const Context& ctx, std::string_view job_id, std::string_view name) override;

 private:
  std::string JobDir(std::string_view job_id) const;

  const std::string root_;  // constant after construction
};

// A store over `root`.
std::shared_ptr<FSStore> NewFSStore(std::string root);

}  // namespace cvn::artifact
