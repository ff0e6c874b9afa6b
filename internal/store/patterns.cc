/*
 * Builds each text pattern on first use as a function-local static, so later callers share one
 * compiled object.
 */
#include "internal/store/patterns.h"

namespace cvn::store {

const re2::RE2& OwnerHashPattern() {
  static const re2::RE2 re("^[a-f0-9]{64}$");
  return re;
}

const re2::RE2& IdempotencyKeyPattern() {
  static const re2::RE2 re("^[A-Za-z0-9_-]{16,128}$");
  return re;
}

const re2::RE2& ModuleNamePattern() {
  static const re2::RE2 re("^[a-z][a-z0-9_]{0,63}$");
  return re;
}

}  // namespace cvn::store
