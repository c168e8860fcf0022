/*
 * Holds the checks the gate builds on: where the notice is fetched, time windows, version order
 * and which URLs a decision may carry. Input that can't be read counts against acting: an
 * unreadable bound closes its window and an unparsable URL is refused. nav_allow keeps a
 * process-wide set of keys behind a mutex; key() turns a URL into the string that is registered
 * and later looked up.
 */
#include "gate/support.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "config/rfc3339.h"
#include "logging/log.h"
#include "startup_input/url.h"

namespace brimlet::gate::support {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::gate";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

// A variable set to the empty string counts as unset.
std::string from_env(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

}  // namespace

std::string notice_url() { return from_env("BRIMLET_GATE_NOTICE_URL", kDefaultNoticeUrl); }
std::string notice_domain() { return from_env("BRIMLET_GATE_NOTICE_DOMAIN", kDefaultNoticeDomain); }

std::optional<std::int64_t> parse_utc_millis(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  auto instant = config::rfc3339::parse(text);
  if (!instant) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(instant->time_since_epoch()).count();
}

bool is_within(std::int64_t now_ms, const std::optional<std::string>& start, const std::optional<std::string>& end) {
  if (!start || !end) return false;
  auto s = parse_utc_millis(*start);
  auto e = parse_utc_millis(*end);
  // The end is exclusive: with bounds 1000 and 2000, 1000 is inside and 2000 is not, so
  // back-to-back windows don't overlap.
  return s && e && *s <= now_ms && now_ms < *e;
}

// Reads the leading digits of each dot-separated piece, or 0 where there are none: "1.10.0-beta"
// gives {1, 10, 0} and "" gives {0}. The result has at least one element.
std::vector<std::uint64_t> split_version(std::string_view text) {
  text = trim(text);
  std::vector<std::uint64_t> out;
  while (true) {
    auto dot = text.find('.');
    auto piece = text.substr(0, dot);
    std::size_t digits = 0;
    while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
    std::uint64_t value = 0;
    if (digits > 0) {
      auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + digits, value);
      // A number too large for 64 bits counts as 0, and the remaining pieces are still read.
      if (ec != std::errc()) value = 0;
    }
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Compares numerically, padding the shorter list with zeros: 1.10 is above 1.9, and 1.2 equals
// 1.2.0.
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const auto x = i < a.size() ? a[i] : 0;
    const auto y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool is_allowed_url(std::string_view text, std::string_view domain) {
  text = trim(text);
  if (text.empty() || domain.empty()) return false;
  // A backslash or user information can make a browser see another host than this reading does.
  if (text.find('\\') != std::string_view::npos) return false;
  auto url = startup_input::parse_absolute_url(text);
  if (!url || url->scheme != "https" || !url->host) return false;
  // Searches only up to the first '/', '?' or '#', so an '@' in the path is no reason to refuse.
  if (auto authority = text.substr(text.find("//") + 2); authority.substr(0, authority.find_first_of("/?#")).find('@') !=
                                                         std::string_view::npos) {
    return false;
  }
  const std::string& host = *url->host;
  if (host == domain) return true;
  // The dot ensures a true subdomain. For "example.com" (11 characters), "app.example.com" (15)
  // has '.' at index 3 and passes, while "badexample.com" (14) has 'd' at index 2 and doesn't. The
  // size test comes first to keep the index in range.
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// A refusal drops just the link: a block or forced update still stands without it. An accepted
// text is returned as given, untrimmed.
std::optional<std::string> allowed_url_or_none(const std::optional<std::string>& text, std::string_view domain) {
  if (!text) return std::nullopt;
  if (is_allowed_url(*text, domain)) return text;
  auto url = startup_input::parse_absolute_url(trim(*text));
  const std::string host = url && url->host && !url->host->empty() ? "\"" + *url->host + "\"" : "<unparsable>";
  logging::warn(kTarget, "[GATE] 허용 목록 밖 URL 거부: host={}", host);
  return std::nullopt;
}

}  // namespace brimlet::gate::support

namespace brimlet::gate::nav_allow {
namespace {
// Keys are added and never removed, so a registration lasts until the process ends.
struct Registry {
  std::mutex mutex;
  std::set<std::string> keys;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

// is_registered compares whole strings, so the key to look up has to be built in this same form.
std::optional<std::string> key(std::string_view text) {
  auto url = startup_input::parse_absolute_url(text);
  if (!url || !url->host || url->host->empty()) return std::nullopt;
  return url->scheme + "://" + *url->host + url->path;
}

void register_key(std::string key) {
  std::lock_guard lock(registry().mutex);
  registry().keys.insert(std::move(key));
}

bool is_registered(const std::string& key) {
  std::lock_guard lock(registry().mutex);
  return registry().keys.contains(key);
}

}  // namespace brimlet::gate::nav_allow
