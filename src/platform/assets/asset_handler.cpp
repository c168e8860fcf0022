/*
 * Answers page requests from an asset provider and tells the application's own addresses from
 * foreign ones. serve turns the URL into a key with request_key, which strips the origin, the
 * query and the percent-encoding, and then tries a fixed list of candidates until the provider has
 * one. No state is kept between requests.
 */
#include "platform/assets/asset_handler.h"

#include "manifest/security_policy.h"

namespace brimlet::platform::assets {
namespace {

// The origin under which the web views address the table; a request may name it or be a bare path.
constexpr std::string_view kOrigins[] = {"brimlet://localhost", "http://brimlet.localhost"};

std::string_view strip_origin(std::string_view url) {
  for (auto origin : kOrigins)
    if (url.starts_with(origin)) return url.substr(origin.size());
  return url;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape cut short or with a bad digit stays as it is, so "%2" and "%zz" come out
    // unchanged. Decoding is done once: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  return bytes;
}

// Each byte sequence that is not UTF-8 becomes U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the length; 0 marks a byte that cannot start a sequence.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; ok && k < length; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (ok && length > 1) {
      // Keeps the payload bits of the lead byte. E2 82 AC has length 3, so the mask is 0x0F and
      // the value grows from 0x2 to 0x82 to 0x20AC.
      std::uint32_t cp = c & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      // The smallest value that needs each length, which rejects overlong forms: C0 80 decodes to
      // 0, below 0x80.
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= least[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += kReplacement;
      ++i;
      continue;
    }
    out.append(bytes.substr(i, length));
    i += length;
  }
  return out;
}

}  // namespace

std::string request_key(std::string_view url) {
  std::string_view path = strip_origin(url);
  // Cut before decoding, so an encoded "%3F" stays part of the key. "/docs/?x=1" becomes "/docs",
  // and "/" alone stays "/".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = valid_utf8(percent_decode(path));
  if (decoded.starts_with('/')) decoded.erase(0, 1);
  return "/" + decoded;
}

std::optional<AssetResponse> serve(const manifest::AssetProvider& provider, std::string_view policy,
                                   std::string_view url) {
  const std::string key = request_key(url);
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    auto asset = provider.look_up(candidate);
    if (!asset) continue;
    AssetResponse response{std::move(asset->key), std::move(asset->bytes), std::string(asset->type), std::nullopt};
    // Tests the entry that answered, not the request: "/docs" may be answered by "/docs.html", and
    // the hashes must belong to that page.
    if (response.entry.ends_with(".html")) {
      auto hashes = provider.hash_sources(response.entry);
      response.policy = manifest::page_policy_header(policy, hashes);
    }
    return response;
  }
  return std::nullopt;
}

bool is_application_content(std::string_view url) {
  if (url.empty()) return true;
  for (auto origin : kOrigins)
    if (url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/')) return true;
  // A path into the table has no scheme: nothing before its first "/", "?" or "#" ends in ":".
  auto colon = url.find(':');
  return colon == std::string_view::npos || url.find_first_of("/?#") < colon;
}

}  // namespace brimlet::platform::assets
