/*
 * Builds the text values of a PKCE sign-in and sends nothing itself. A verifier is made first, its
 * challenge goes into the authorize URL, and the same verifier goes into the token request once a
 * code has come back. The functions keep no state between calls, so the caller must carry the
 * verifier from the first request to the second.
 */
#include "commands/auth/parleva_flow.h"

#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "account/ids.h"
#include "platform/environment.h"
#include "startup_input/url.h"

namespace brimlet::commands::auth {

std::string quorvane_oauth_base() {
  return platform::env_value("BRIMLET_QUORVANE_OAUTH_URL").value_or("https://oauth.quorvane.example");
}

// A 36-character UUID plus the eight characters of "-Brimlet" makes 44, inside PKCE's range of 43
// to 128; the UUID alone would be too short.
std::string make_code_verifier() { return fmt::format("{}-Brimlet", account::new_uuid_v4()); }

std::string code_challenge_of(std::string_view verifier) {
  // Through EVP: a bare SHA256 symbol may come from another library linked into the same program.
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // Ten rounds turn 30 of the 32 bytes into 40 characters; the two bytes left over add three more,
  // so a challenge has 43.
  for (; i + 3 <= sizeof digest; i += 3) {
    const unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  if (sizeof digest - i == 2) {  // 32 bytes leave two: three characters, no padding
    const unsigned v = (digest[i] << 16) | (digest[i + 1] << 8);
    for (int shift : {18, 12, 6}) out.push_back(kAlphabet[(v >> shift) & 63]);
  }
  return out;
}

std::string form_encode(std::string_view value) {
  std::string out;
  // Bytes are read as unsigned so that one above 0x7F prints as two hex digits. '~' is not in the
  // kept set and becomes %7E.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_')
      out.push_back(static_cast<char>(c));
    else if (c == ' ')
      out.push_back('+');
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string authorize_url(std::string_view base, std::string_view client_id, std::string_view state,
                          std::string_view challenge, std::string_view lang) {
  std::string url = fmt::format(
      "{}/oauth/authorize?client_id={}&redirect_uri={}&response_type=code&state={}&code_challenge={}"
      "&code_challenge_method=S256&login_hint=web&scope=web",
      base, client_id, kParlevaRedirectUri, state, challenge);
  if (lang.empty()) return url;
  auto parsed = startup_input::parse_absolute_url(url);
  if (!parsed) return url;
  std::string rebuilt = url.substr(0, url.find('?') + 1);
  for (const auto& [name, value] : startup_input::query_pairs(parsed->query))
    rebuilt += form_encode(name) + "=" + form_encode(value) + "&";
  rebuilt += "lo=" + form_encode(lang);
  return rebuilt;
}

std::string token_request_body(std::string_view client_id, std::string_view code, std::string_view verifier) {
  return fmt::format("grant_type=authorization_code&client_id={}&code={}&redirect_uri={}&code_verifier={}",
                     form_encode(client_id), form_encode(code), form_encode(kParlevaRedirectUri),
                     form_encode(verifier));
}

}  // namespace brimlet::commands::auth
