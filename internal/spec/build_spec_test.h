// For tests of any package: a build request that the validator accepts, to start a case from.
#pragma once

#include "internal/spec/spec.h"

namespace cvn::spec {

// Godot "4.3-stable" for linuxbsd x86_64, the editor target, no modules and no options.
inline BuildSpec ValidBuildSpec() {
  BuildSpec s;
  s.GodotRef = "4.3-stable";
  s.Platform = "linuxbsd";
  s.Arch = "x86_64";
  s.Target = "editor";
  return s;
}

}  // namespace cvn::spec
