// Text checks shared by the store's operations, compiled once. Each pattern matches the whole
// text (RE2::FullMatch), and the schema repeats the module name rule as a CHECK on modules.name.
//
// Thread-safety: the patterns are immutable and may be used from any thread.
#pragma once

#include <re2/re2.h>

namespace cvn::store {

// "^[a-f0-9]{64}$": an anonymous owner hash, 64 lower-case hexadecimal digits.
const re2::RE2& OwnerHashPattern();
// "^[A-Za-z0-9_-]{16,128}$": an idempotency key.
const re2::RE2& IdempotencyKeyPattern();
// "^[a-z][a-z0-9_]{0,63}$": a module name.
const re2::RE2& ModuleNamePattern();

}  // namespace cvn::store
