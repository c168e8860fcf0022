/*
 * Reduces the hrefs servers send to plain paths and to keys for comparing them. to_dav_path trims
 * the text, then lets libcurl take the path out of an http(s) address or cuts the query off
 * anything else. dav_key builds on it and drops the closing slash, and to_dav_path_list uses that
 * key to drop duplicates.
 */
#include "caldav/dav_path.h"

#include <curl/curl.h>

#include <memory>
#include <unordered_set>

#include "ascii/ascii.h"

namespace brimlet::caldav::dav_path {
namespace {

// White space as Unicode counts it, for the ASCII and the few multi-byte forms servers put around hrefs.
std::size_t leading_space(std::string_view t) {
  static constexpr std::string_view kMulti[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                                "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    bool matched = false;
    const auto rest = t.substr(i);
    // Covers U+2000 to U+200A, which share their first two bytes and differ only in the last.
    if (rest.size() >= 3 && rest.starts_with("\xE2\x80") && static_cast<unsigned char>(rest[2]) >= 0x80 &&
        static_cast<unsigned char>(rest[2]) <= 0x8A) {
      i += 3;
      continue;
    }
    for (auto m : kMulti) {
      if (rest.starts_with(m)) {
        i += m.size();
        matched = true;
        break;
      }
    }
    if (!matched) break;
  }
  return i;
}

std::size_t trailing_space(std::string_view t) {
  std::size_t cut = 0;
  while (cut < t.size()) {
    const auto body = t.substr(0, t.size() - cut);
    const char c = body.back();
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++cut;
      continue;
    }
    bool matched = false;
    for (std::size_t len : {2u, 3u}) {
      // Reuses leading_space on the last bytes: the tail is a space when all of it is consumed.
      // For U+3000 (E3 80 80) the two-byte try sees 80 80 and gives 0, then the three-byte try
      // gives 3.
      if (body.size() >= len && leading_space(body.substr(body.size() - len)) == len) {
        cut += len;
        matched = true;
        break;
      }
    }
    if (!matched) break;
  }
  return cut;
}

std::string_view trim_unicode(std::string_view t) {
  // The front is trimmed first, so text of nothing but spaces is already empty for the second
  // step.
  t.remove_prefix(leading_space(t));
  t.remove_suffix(trailing_space(t));
  return t;
}

bool starts_http_ci(std::string_view t) {
  return ascii::istarts_with(t, "http://") || ascii::istarts_with(t, "https://");
}

struct PathUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

std::string to_dav_path(std::string_view text) {
  const auto trimmed = trim_unicode(text);
  if (trimmed.empty()) return {};
  if (starts_http_ci(trimmed)) {
    std::unique_ptr<CURLU, PathUrlDeleter> url(curl_url());
    const std::string whole(trimmed);
    // Percent-encodes what needs it and resolves dot segments, as a browser's parser serialises the path.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, whole.c_str(), CURLU_URLENCODE) != CURLUE_OK)
      return whole;
    char* path = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK || path == nullptr) return whole;
    std::string out(path);
    curl_free(path);
    return out;
  }
  // A path is not encoded and its dot segments stay, unlike those of a whole address.
  const auto cut = trimmed.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? trimmed : trimmed.substr(0, cut));
}

// "/cal/" and "/cal" share the key "/cal", while the root stays "/" so that it differs from empty
// text. Escapes are kept, so "%40" and "@" give different keys.
std::string dav_key(std::string_view text) {
  std::string path = to_dav_path(text);
  if (!path.empty() && path != "/" && path.ends_with('/')) path.pop_back();
  return path;
}

std::vector<std::string> to_dav_path_list(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    auto path = to_dav_path(text);
    if (path.empty()) continue;
    if (!seen.insert(dav_key(path)).second) continue;
    out.push_back(std::move(path));
  }
  return out;
}

}  // namespace brimlet::caldav::dav_path
