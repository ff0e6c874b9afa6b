/*
 * Header fields live in one flat list that lookups scan with a case-insensitive name comparison.
 * The Request methods only read what the server has already stored. Query parses RawQuery afresh
 * on each call, and ReadBody returns either an error or a view of Body.
 */
#include "internal/httpserver/http.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace cvn::httpserver {

const Error ErrBodyTooLarge = Error::Sentinel("http: request body too large");
const Error ErrBodyTimeout = Error::Sentinel("http: request body read timed out");
const Error ErrConnectionClosed = Error::Sentinel("http: connection closed");

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_) {
    if (AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return AsciiEqualFold(f.first, name); });
}

void Header::Set(std::string name, std::string value) {
  // Del must run before `name` is moved from. The replacement goes to the end of the list, not to
  // the old field's place.
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return AsciiEqualFold(f.first, name); });
}

std::string Request::PathValue(std::string_view name) const {
  auto it = PathValues.find(name);
  return it == PathValues.end() ? std::string() : it->second;
}

Values Request::Query() const {
  // A malformed pair is skipped and the rest kept, as a lenient reader of query strings does.
  Values out;
  std::string_view rest = RawQuery;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // A ";" drops the whole pair: "a=1;b=2&c=3" yields only c=3.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Without "=" the whole pair is the key and the value is empty: "a&b=1" gives a="" and b="1".
    const std::size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.Add(*key, std::move(*value));
  }
  return out;
}

Result<std::string_view> Request::ReadBody(std::size_t cap) const {
  // Checked before the size, so a failed read is reported whatever Body holds. The view returned
  // below points into Body and lasts only while that string is unchanged.
  if (BodyError) return *BodyError;
  if (Body.size() > cap) return ErrBodyTooLarge;
  return std::string_view(Body);
}

}  // namespace cvn::httpserver
