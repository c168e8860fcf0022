#pragma once
// The update feed as the download server writes it:
//   {"version": "2.1.0", "notes": "...", "pub_date": "2026-01-05T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}
// and the pure decision whether it offers an update to the running version.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "manifest/semver.h"

namespace brimlet::platform::updater {

struct UpdateRecord {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // base64 of the signature file
};

// This system's entry in the feed's platform map.
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// What "{{target}}" in the feed address stands for on this system.
inline constexpr std::string_view kSystemTarget = "linux";

std::string feed_url(std::string_view endpoint_template);

// The feed's record for this platform; errors "error.updater.feed_invalid: <why>".
std::expected<UpdateRecord, std::string> parse_feed(std::string_view body);

// The record when its version is newer than `current`; nothing when it is not (same, older, unparsable versions
// are no update).
std::optional<UpdateRecord> newer_update(UpdateRecord record, const manifest::SemVer& current);

}  // namespace brimlet::platform::updater
