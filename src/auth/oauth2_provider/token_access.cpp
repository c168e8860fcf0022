/*
 * Turns the result of a web sign-in into usable values, starting from token message text or from a
 * redirect address. An address goes through vavi_redirect_to_token_json first, whose output is the
 * wrapped form that parse_token_message accepts. The readers of the resulting OAuthTokenParams
 * keep no state and do not change the record, so their order does not matter.
 */
#include "auth/oauth2_provider/token_access.h"

#include <cmath>
#include <limits>

#include "auth/oauth2_provider/redirect.h"
#include "startup_input/url.h"

namespace brimlet::auth::oauth2_provider {
namespace {

constexpr std::uint64_t kLifetimeCap = 315'360'000;  // ten years: anything larger is a point in time

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<OAuthTokenParams, error::IpcError> parse_token_message(std::string_view text) {
  std::string why;
  auto message = read_token_message(text, why);
  if (message) {
    // Unknown keys are ignored by the reader, so flat text such as {"accessToken":"x"} reads
    // without error but leaves params empty.
    if (!message->params) {
      // An object without "params" is the flat form; "params": null is a wrapped message without its content.
      std::string flat_why;
      // The reader treats a null "params" like a missing one, so the text is parsed again here to
      // tell the two apart.
      const auto doc = nlohmann::json::parse(text, nullptr, false);
      if (doc.is_object() && doc.contains("params"))
        return std::unexpected(error::IpcError::auth("error.auth.token_parse_failed"));
      // Wrapping the text and reading it again puts the flat form through the same type and
      // duplicate checks as the wrapped one.
      auto wrapped = "{\"params\":" + std::string(text) + "}";
      auto flat = read_token_message(wrapped, flat_why);
      if (!flat || !flat->params) return std::unexpected(error::IpcError::auth_with_detail("error.auth.token_parse_failed", flat_why));
      return std::move(*flat->params);
    }
    return std::move(*message->params);
  }
  // Not an object at all, or a field of the wrong type.
  return std::unexpected(error::IpcError::auth_with_detail("error.auth.token_parse_failed", why));
}

std::optional<std::string> decoded_allowed_scope(const OAuthTokenParams& p) {
  if (!p.allowed_scope) return std::nullopt;
  std::string spaced = *p.allowed_scope;
  // Plus signs must go before the escapes are decoded, or an escaped plus would turn into a blank
  // too: "a+b%2Bc" gives "a b+c".
  for (char& c : spaced)
    if (c == '+') c = ' ';
  std::string decoded;
  for (std::size_t i = 0; i < spaced.size(); ++i) {
    // Both digits must exist and be hex; otherwise the percent sign is copied as it stands, as in
    // "50%" or "%zz".
    if (spaced[i] == '%' && i + 2 < spaced.size() && hex(spaced[i + 1]) >= 0 && hex(spaced[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(hex(spaced[i + 1]) * 16 + hex(spaced[i + 2])));
      i += 2;
    } else {
      decoded.push_back(spaced[i]);
    }
  }
  return startup_input::is_valid_utf8(decoded) ? decoded : spaced;
}

std::optional<std::string> imap_access_token(const OAuthTokenParams& p) {
  if (p.quorvane && p.quorvane->access_token) return p.quorvane->access_token;
  if (p.p_access_token) return p.p_access_token;
  return p.access_token;
}

std::optional<std::uint64_t> expires_in_secs(const OAuthTokenParams& p, std::int64_t now) {
  const auto& e = p.expires_on;
  std::optional<std::uint64_t> value;
  if (e.is_string()) {
    value = startup_input::parse_count(e.get<std::string>());
  } else if (e.is_number_unsigned()) {
    value = e.get<std::uint64_t>();
  } else if (e.is_number_integer()) {
    if (e.get<std::int64_t>() >= 0) value = static_cast<std::uint64_t>(e.get<std::int64_t>());
  } else if (e.is_number_float()) {
    const double d = e.get<double>();
    // Casting a double of 2^64 or more to the integer is undefined, so such values saturate; a
    // fraction is dropped, 3599.9 giving 3599.
    if (std::isfinite(d) && d >= 0)
      value = d >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(d);
  }
  if (!value) return std::nullopt;
  if (*value <= kLifetimeCap) return value;
  // With now at 1700000000, a value of 1700003600 gives 3600. A time at or before now gives none,
  // and testing that first keeps the unsigned subtraction from wrapping.
  if (now < 0 || *value <= static_cast<std::uint64_t>(now)) return std::nullopt;
  return *value - static_cast<std::uint64_t>(now);
}

std::expected<std::string, error::IpcError> vavi_redirect_to_token_json(std::string_view address) {
  auto out = redirect_to_token_message(address);
  using error::IpcError;
  switch (out.fault) {
    case RedirectFault::none: return std::move(out.json);
    case RedirectFault::unparsable:
      return std::unexpected(IpcError::network_with_detail("error.auth.oauth_callback_failed", "redirect_unparsable"));
    case RedirectFault::unexpected_scheme:
      return std::unexpected(
          IpcError::network_with_detail("error.auth.oauth_callback_failed", "unexpected_scheme " + out.detail));
    case RedirectFault::access_denied: return std::unexpected(IpcError::validation("error.auth.oauth_cancelled"));
    case RedirectFault::without_token: break;
  }
  // An error pair with an empty value still adds "error=", which keeps it distinct from a redirect
  // that had no error pair.
  return std::unexpected(IpcError::auth_with_detail(
      "error.auth.token_parse_failed",
      out.had_error ? "redirect_without_token error=" + out.detail : std::string("redirect_without_token")));
}

}  // namespace brimlet::auth::oauth2_provider
