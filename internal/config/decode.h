// Strict YAML decoding of the configuration file onto a record that already holds values.
//
// Internal to package config (Load uses it; tests call it directly).
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace cvn::config {

// Decodes the first YAML document of `data` onto `cfg`:
//  - a key that is present replaces the value in `cfg`, a key that is absent keeps it, and a
//    section given in part keeps the values of the keys it leaves out;
//  - a key the receiving record does not declare, at any depth, is an error naming the line and
//    the key, and so is a key given twice in one mapping;
//  - a null value (`key:`, `~`, `null`) keeps the value of a scalar or a section, but empties a
//    list or a map;
//  - strings take any scalar as written; integers take plain decimal (optionally signed),
//    0x hexadecimal or 0o octal scalars within the range of the field (32 or 64 bits); floats
//    take plain numbers; booleans take true/false in lower, capitalised or upper case and the
//    older words y, yes, on, n, no, off in the same three cases;
//  - durations take only text in duration syntax ("90s", "1h30m"), quoted or not; a plain
//    number is refused, zero included ("0s" is the way to write zero). A quoted "0" is text
//    whose duration syntax allows the single number 0, so it is accepted, as it is in the
//    environment;
//  - later documents are ignored; a file with no document (empty, or only comments) changes
//    nothing.
// On error `cfg` may hold a part of the file's values; Load discards it.
Status decodeStrict(std::string_view data, Config& cfg);

}  // namespace cvn::config
