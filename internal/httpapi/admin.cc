// The helpers every administration route shares: body decoding, store-error answers, path
// values and the catalog views.
#include "internal/httpapi/admin.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <string>

#include "internal/base/format.h"
#include "internal/base/time.h"
#include "internal/httpapi/server.h"
#include "internal/store/errors.h"

namespace cvn::httpapi {
namespace {

// A base-10 integer with an optional sign and nothing else.
template <typename T>
std::optional<T> ParseSigned(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  // Parse the magnitude with the sign put back, so that the most negative value still fits.
  std::string signed_text = negative ? "-" : "";
  signed_text.append(digits);
  T value{};
  const char* end = signed_text.data() + signed_text.size();
  auto [ptr, ec] = std::from_chars(signed_text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// Whether the store refused the record or change itself, so that the same call fails the same
// way again: its own checks, and the constraint and data refusals of the database underneath.
bool StoreRefusal(const Error& err) {
  if (Is(err, store::ErrInvalid)) return true;
  if (const auto* pg = As<store::PgError>(err)) {
    return pg->Code.starts_with("22") || pg->Code.starts_with("23");
  }
  return false;
}

void OptionalInt(JsonWriter& j, std::string_view key, const std::optional<int>& v) {
  j.Key(key);
  v ? j.Int(*v) : j.Null();
}

void OptionalList(JsonWriter& j, std::string_view key,
                  const std::optional<std::vector<std::string>>& v) {
  j.Key(key);
  v ? j.Strings(*v) : j.Null();
}

}  // namespace

Step<> Server::AdminConfigured(ResponseWriter& w) const {
  if (Admin != nullptr) return kGoOn;
  writeError(w, 503, kNoCatalogAdmin);
  return kAnswered;
}

Step<> Server::InvalidAdminBody(ResponseWriter& w, const Error& err) {
  writeError(w, 400, "invalid request body: " + err.Text());
  return kAnswered;
}

void Server::writeStoreError(ResponseWriter& w, const Request& r, const Error& err) const {
  if (As<store::DependencyError>(err) != nullptr) return writeError(w, 409, err.Text());
  // Text the store cannot hold that reached a write: the record is refused as it stands. (A
  // look-up by such text is the store's own not-found, with its own text.)
  if (Is(err, store::ErrUnstorableText)) return writeError(w, 400, err.Text());
  if (Is(err, store::ErrNotFound)) return writeError(w, 404, err.Text());
  if (StoreRefusal(err)) return writeError(w, 400, err.Text());
  logger().Error("catalog store failed", {{"method", r.Method}, {"path", r.Path}, {"error", err}});
  ServiceUnavailable(w, "catalog store unavailable");
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  return ParseSigned<std::int64_t>(text);
}

Step<std::int64_t> parseID(ResponseWriter& w, std::string_view text) {
  auto id = ParseSigned<std::int64_t>(text);
  if (!id) {
    writeError(w, 400, fmt::format("{} is not an id", Quote(text)));
    return kAnswered;
  }
  return *id;
}

Step<EngineMinor> parseMinor(ResponseWriter& w, std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    auto major = ParseSigned<int>(text.substr(0, dot));
    auto minor = ParseSigned<int>(text.substr(dot + 1));
    if (major && minor) return EngineMinor{*major, *minor};
  }
  writeError(w, 400, fmt::format("{} is not a Godot major.minor, e.g. 4.4", Quote(text)));
  return kAnswered;
}

void WriteAdminModuleView(JsonWriter& j, const store::Module& m) {
  j.BeginObject();
  j.Key("id").Int(m.ID);
  j.Key("name").String(m.Name);
  j.Key("endpoint").String(m.Endpoint);
  j.OptString("path", m.Path);
  j.OptString("description", m.Description);
  j.OptString("donation_url", m.DonationURL);
  j.Key("dest_path").String(m.DestPath());
  j.Key("created_at").String(FormatRFC3339Nano(m.CreatedAt));
  j.Key("updated_at").String(FormatRFC3339Nano(m.UpdatedAt));
  j.EndObject();
}

void WriteModuleVersionView(JsonWriter& j, const store::ModuleVersion& v) {
  j.BeginObject();
  j.Key("id").Int(v.ID);
  j.Key("version").String(v.Version);
  j.Key("ref").String(v.Ref);
  OptionalInt(j, "min_godot_major", v.MinGodotMajor);
  OptionalInt(j, "min_godot_minor", v.MinGodotMinor);
  OptionalInt(j, "max_godot_major", v.MaxGodotMajor);
  OptionalInt(j, "max_godot_minor", v.MaxGodotMinor);
  OptionalList(j, "platforms", v.Platforms);
  OptionalList(j, "arches", v.Arches);
  OptionalList(j, "runtimes", v.Runtimes);
  j.Key("sv_valid");
  v.SemverValid ? j.Bool(*v.SemverValid) : j.Null();
  j.OptStrings("requires", v.Requires);
  j.Key("created_at").String(FormatRFC3339Nano(v.CreatedAt));
  j.EndObject();
}

void WriteAdminGodotVersionView(JsonWriter& j, const store::GodotVersion& g) {
  j.BeginObject();
  j.Key("id").Int(g.ID);
  j.Key("name").String(g.Name);
  j.Key("ref").String(g.Ref);
  j.OptString("repo", g.Repo);
  j.Key("major").Int(g.Major);
  j.Key("minor").Int(g.Minor);
  j.Key("is_default").Bool(g.IsDefault);
  j.Key("created_at").String(FormatRFC3339Nano(g.CreatedAt));
  j.EndObject();
}

}  // namespace cvn::httpapi
