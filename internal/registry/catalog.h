// Where module selection reads the module catalog.
//
// `Catalog` is the one interface selection depends on, so the same code serves the live catalog
// (implemented by the PostgreSQL store) and the catalog frozen on a job (`SnapshotCatalog`, an
// adapter over catalog::Snapshot). What selection relies on of an implementation:
//
// - ModulesFor(major, minor): every module offered for that engine major.minor, one Entry per
//   name. An entry's own Version, Ref and Requires are its default offer (Ref empty when every
//   offer is a moving branch); Offers lists every offered version (possibly none); PinnedCommit,
//   when set, is built instead of the offer's ref.
// - ModuleFor(major, minor, name), asked about a name ModulesFor did not return, tells why: an
//   error carrying a catalog::NotOfferedError (the module exists; the payload holds its engine
//   bounds), an error matching catalog::ErrUnknownModule (no such module), another error (the
//   question itself failed), or the entry (it is offered after all).
//
// Thread-safety: implementations must allow calls from any number of threads at once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalog/catalog.h"

namespace cvn::registry {

class Catalog {
 public:
  virtual ~Catalog() = default;

  virtual Result<catalog::Entry> ModuleFor(const Context& ctx, int major, int minor,
                                           std::string_view name) const = 0;
  virtual Result<std::vector<catalog::Entry>> ModulesFor(const Context& ctx, int major,
                                                         int minor) const = 0;
};

// The repositories the server knows: every registered module's endpoint and every registered
// engine version's repository. Submodules are fetched only from the hosts these (and the
// configured engine repository) use. An implementation may list a repository more than once.
// Thread-safety: calls from any number of threads at once.
class RepositoryList {
 public:
  virtual ~RepositoryList() = default;

  virtual Result<std::vector<std::string>> KnownRepositories(const Context& ctx) const = 0;
};

// A frozen snapshot as a Catalog. For another major.minor, and from ModuleFor for a name the
// snapshot does not hold, it answers catalog::ErrModuleNotOffered itself (never
// ErrUnknownModule). Holds its own copy of the snapshot; reads nothing else.
class SnapshotCatalog final : public Catalog {
 public:
  explicit SnapshotCatalog(catalog::Snapshot snapshot) : snapshot_(std::move(snapshot)) {}

  // Catalog:
  Result<catalog::Entry> ModuleFor(const Context& ctx, int major, int minor,
                                   std::string_view name) const override {
    return snapshot_.ModuleFor(ctx, major, minor, name);
  }
  Result<std::vector<catalog::Entry>> ModulesFor(const Context& ctx, int major,
                                                 int minor) const override {
    return snapshot_.ModulesFor(ctx, major, minor);
  }

  const catalog::Snapshot& Snapshot() const { return snapshot_; }

 private:
  const catalog::Snapshot snapshot_;
};

}  // namespace cvn::registry
