#include "photo_cache/cache_key.h"

#include <openssl/evp.h>

#include <array>

#include "ascii/ascii.h"
#include "platform/url/url.h"

namespace brimlet::photo_cache::service {

namespace {

constexpr std::array<std::string_view, 12> kSignedQueryKeys = {
    "token", "signature", "sig", "expires", "expiry", "x-amz-signature", "x-amz-credential", "x-amz-date",
    "x-amz-expires", "x-amz-security-token", "x-amz-signedheaders", "x-amz-algorithm"};

// Unicode White_Space at either end (UTF-8).
std::string_view photokey_trim(std::string_view text) {
  static constexpr std::array<std::string_view, 19> kSpaces = {
      "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89"};
  static constexpr std::array<std::string_view, 6> kMoreSpaces = {"\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                                                  "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  bool changed = true;
  while (changed && !text.empty()) {
    changed = false;
    for (auto space : kSpaces) {
      if (text.starts_with(space)) { text.remove_prefix(space.size()); changed = true; }
      if (text.ends_with(space)) { text.remove_suffix(space.size()); changed = true; }
    }
    for (auto space : kMoreSpaces) {
      if (text.starts_with(space)) { text.remove_prefix(space.size()); changed = true; }
      if (text.ends_with(space)) { text.remove_suffix(space.size()); changed = true; }
    }
  }
  return text;
}

std::string photokey_sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace

std::string cache_key(std::string_view url) {
  const std::string_view trimmed = photokey_trim(url);
  std::string text(trimmed);
  if (auto parsed = platform::url::parse(trimmed)) {
    parsed->fragment.reset();
    // The parser has already lower-cased special hosts; an opaque host keeps its case otherwise.
    if (parsed->has_host()) parsed->host = ascii::lower(parsed->host);
    platform::url::FormPairs kept;
    if (parsed->query) {
      for (auto& pair : platform::url::parse_form_urlencoded(*parsed->query)) {
        const std::string lowered = ascii::lower(pair.first);
        bool signed_key = false;
        for (auto k : kSignedQueryKeys) signed_key = signed_key || lowered == k;
        if (!signed_key) kept.push_back(std::move(pair));
      }
    }
    if (kept.empty()) {
      parsed->query.reset();
    } else {
      parsed->query = platform::url::serialize_form_urlencoded(kept);
    }
    text = parsed->href();
  }
  return "photo:" + photokey_sha256_hex(text);
}

}  // namespace brimlet::photo_cache::service
