/*
 * Builds the errors for daemon replies and failed transfers, and reads them back. The two
 * constructors attach a typed payload beside the text, and the two predicates look at that payload
 * through HasStatus, so rewording a message does not change how an error is classified.
 */
#include "internal/runner/docker_errors.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/base/http_status.h"
#include "internal/base/strings.h"

namespace cvn::runner {

namespace {

bool HasStatus(const Error& err, long status) {
  const APIError* api = As<APIError>(err);
  return api != nullptr && api->Status == status;
}

}  // namespace

Error DockerAPIError(long status, std::string_view body) {
  std::string message;
  try {
    // A body that is not JSON throws here and becomes the message itself. Valid JSON without a
    // string "message", such as [] or {"message": 5}, leaves it empty and falls through to the
    // status text.
    const nlohmann::json doc = nlohmann::json::parse(body);
    if (doc.is_object()) {
      auto it = doc.find("message");
      if (it != doc.end() && it->is_string()) message = it->get<std::string>();
    }
  } catch (const nlohmann::json::exception&) {
    message = std::string(TrimAsciiSpace(body));
  }
  if (message.empty()) {
    message = fmt::format("{} {}", status, StatusText(static_cast<int>(status)));
    while (!message.empty() && message.back() == ' ') message.pop_back();
  }
  std::string text = "Error response from daemon: " + message;
  return Error::WithPayload(APIError{status, std::move(message)}, std::move(text));
}

Error TransportError(int curl_code, std::string_view text, std::string_view detail) {
  std::string msg(text);
  if (!detail.empty()) msg += fmt::format(": {}", detail);
  return Error::WithPayload(TransportFailure{curl_code}, std::move(msg));
}

bool IsNotFound(const Error& err) { return HasStatus(err, 404); }
bool IsConflict(const Error& err) { return HasStatus(err, 409); }

}  // namespace cvn::runner
