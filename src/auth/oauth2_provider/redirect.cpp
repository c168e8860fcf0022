#include "auth/oauth2_provider/redirect.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "startup_input/url.h"

namespace brimlet::auth::oauth2_provider {

RedirectOutcome redirect_to_token_message(std::string_view address) {
  RedirectOutcome out;
  auto url = startup_input::parse_absolute_url(address);
  if (!url) {
    out.fault = RedirectFault::unparsable;
    return out;
  }
  if (url->scheme != "derarevu-dorodi") {
    out.fault = RedirectFault::unexpected_scheme;
    out.detail = url->scheme;
    return out;
  }
  // Only these names are carried over; a refresh token never is, whatever the address holds.
  static constexpr std::pair<std::string_view, std::string_view> kKept[] = {
      {"exp", "expires_on"}, {"email", "email"}, {"username", "username"},
      {"accessToken", "accessToken"}, {"allowedScope", "allowedScope"}};
  nlohmann::json stored = nlohmann::json::object();
  std::optional<std::string> error;
  for (auto& [name, value] : startup_input::query_pairs(url->query)) {
    if (name == "error") {
      error = value;
      continue;
    }
    for (const auto& [from, to] : kKept) {
      if (name != from) continue;
      if (!value.empty()) stored[std::string(to)] = value;
    }
  }
  if (stored.contains("accessToken")) {
    // Values are text from outside: bytes that are not UTF-8 become U+FFFD rather than stopping the writer.
    out.json = nlohmann::json{{"params", stored}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out;
  }
  out.had_error = error.has_value();
  if (error && *error == "access_denied") {
    out.fault = RedirectFault::access_denied;
    return out;
  }
  out.fault = RedirectFault::without_token;
  out.detail = error.value_or("");
  return out;
}

}  // namespace brimlet::auth::oauth2_provider
