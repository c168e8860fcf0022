/*
 * Cuts the payload out of a token, decodes it, parses it as JSON and picks two integers from it.
 * Each stage hands an empty optional to the next on bad input, so malformed tokens end as "no
 * claims" and not as an error.
 */
#include "auth/oauth2/jwt_claims.h"

#include <nlohmann/json.hpp>

#include <string>

#include "json_input/json_input.h"

namespace brimlet::auth::oauth2 {
namespace {

int url_alphabet_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url as JWTs carry it; padding, foreign characters, a dangling sixth bit group and non-zero
// leftover bits are refused.
std::optional<std::string> decode_base64url_unpadded(std::string_view text) {
  // Four characters carry three bytes. One character left over holds just 6 bits, too few for a
  // byte, so no valid text has that length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = url_alphabet_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "QQ" gives 16 and 16, so acc is 1040: the upper 8 bits are 65 ("A") and the 4 left over are
  // zero. "QR" would leave 1 there and is refused, so one value has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::int64_t> signed_integer(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return json_input::signed_64(*it);
}

}  // namespace

std::optional<JwtTimeClaims> jwt_time_claims(std::string_view token) {
  auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first_dot + 1);
  // Without a second dot, find gives npos and the payload runs to the end of the token.
  auto payload = rest.substr(0, rest.find('.'));
  auto bytes = decode_base64url_unpadded(payload);
  if (!bytes) return std::nullopt;
  auto json = json_input::parse_or_discarded(*bytes);
  if (!json.is_object()) return std::nullopt;
  auto exp = signed_integer(json, "exp");
  if (!exp) return std::nullopt;
  return JwtTimeClaims{*exp, signed_integer(json, "iat")};
}

}  // namespace brimlet::auth::oauth2
