// Test access to the per-job parts of an Assembler view: its engine version, its output and its
// engine-mirror lock table.
#pragma once

#include <memory>

#include "internal/registry/locks.h"
#include "internal/registry/registry.h"
#include "internal/source/assembler.h"

namespace cvn::source {

class AssemblerPeer {
 public:
  static int Major(const Assembler& a) { return a.godot_major_; }
  static int Minor(const Assembler& a) { return a.godot_minor_; }
  static const registry::TextWriter& Log(const Assembler& a) { return a.log_; }
  static std::shared_ptr<registry::MirrorLocks> Locks(const Assembler& a) { return a.locks_; }
};

}  // namespace cvn::source
