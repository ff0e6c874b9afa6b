// Test access to the private parts of an Assembler view: its settings, its engine version, its
// output, its engine-mirror lock table and its internal steps.
#pragma once

#include <memory>
#include <string>

#include "internal/gitcmd/runner.h"
#include "internal/registry/locks.h"
#include "internal/registry/registry.h"
#include "internal/source/assembler.h"

namespace cvn::source {

class AssemblerPeer {
 public:
  static const std::string& GodotRepo(const Assembler& a) { return a.GodotRepo; }
  static const std::string& CacheDir(const Assembler& a) { return a.CacheDir; }
  static const std::string& WorkDir(const Assembler& a) { return a.WorkDir; }
  static const std::shared_ptr<const registry::Registry>& Registry(const Assembler& a) {
    return a.Registry;
  }
  static const gitcmd::Runner& Git(const Assembler& a) { return a.Git; }
  // For cases that need a view pointed elsewhere than its assembler.
  static void SetGodotRepo(Assembler& a, std::string repo) { a.GodotRepo = std::move(repo); }
  static void SetWorkDir(Assembler& a, std::string dir) { a.WorkDir = std::move(dir); }

  static int Major(const Assembler& a) { return a.godot_major_; }
  static int Minor(const Assembler& a) { return a.godot_minor_; }
  static const registry::TextWriter& Log(const Assembler& a) { return a.log_; }
  static std::shared_ptr<registry::MirrorLocks> Locks(const Assembler& a) { return a.locks_; }
  static std::string MirrorPath(const Assembler& a) { return a.mirrorPath(); }
};

}  // namespace cvn::source
