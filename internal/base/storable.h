// Text as PostgreSQL can keep it. A text value of a UTF-8 database holds valid UTF-8 without a
// NUL byte, and nothing else: a statement carrying other bytes is refused as a whole.
//
// Two uses, on purpose distinct. Text a client sends (a name, a ref, a filter) is never altered:
// it is checked (IsStorableText) and, when it cannot be stored, it names nothing the store holds.
// Text from outside that the server keeps on its own (git's and a builder's output, names read
// from trees, errors quoting them) is made storable (StorableText), so that its record is never
// lost for the bytes it happens to hold.
//
// UTF-8 validity is the strict one of strings.h. Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace cvn {

// Whether a PostgreSQL text value can hold `s`: valid UTF-8 without a NUL byte.
bool IsStorableText(std::string_view s);

// `s` made storable: each NUL byte and each byte that does not belong to a valid UTF-8 sequence
// becomes U+FFFD; everything else is kept as it is.
std::string StorableText(std::string_view s);

}  // namespace cvn
