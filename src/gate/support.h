#pragma once
// The start gate's plain rules: instants, periods, versions, which pages may be shown, and where the notice
// document lives.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::gate::support {

inline constexpr std::string_view kDefaultNoticeUrl = "https://notice.zeph.works/notice.json";
inline constexpr std::string_view kDefaultNoticeDomain = "zeph.works";
// BRIMLET_GATE_NOTICE_URL and BRIMLET_GATE_NOTICE_DOMAIN override the built-in values (read at each call).
std::string notice_url();
std::string notice_domain();

std::optional<std::int64_t> parse_utc_millis(std::string_view text);
// Both ends readable and start <= now < end.
bool is_within(std::int64_t now_ms, const std::optional<std::string>& start, const std::optional<std::string>& end);
std::vector<std::uint64_t> split_version(std::string_view text);
// -1, 0 or 1; a missing number counts as 0.
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// An https page on the notice domain or one of its sub-domains.
bool is_allowed_url(std::string_view text, std::string_view domain);
std::optional<std::string> allowed_url_or_none(const std::optional<std::string>& text, std::string_view domain);

}  // namespace brimlet::gate::support

namespace brimlet::gate::nav_allow {

// Scheme "://" lower-case host and path (no port, query or fragment); none without a host.
std::optional<std::string> key(std::string_view url);
void register_key(std::string key);
bool is_registered(const std::string& key);

}  // namespace brimlet::gate::nav_allow
