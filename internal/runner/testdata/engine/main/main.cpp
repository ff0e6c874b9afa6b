// The stand-in engine's program: prints what it was built as.
#include <cstdio>

int main() {
  std::printf("stand-in godot %s %s %s modules [%s]\n", STAND_IN_PLATFORM, STAND_IN_TARGET,
              STAND_IN_ARCH, STAND_IN_MODULES);
  return 0;
}
