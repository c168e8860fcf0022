#pragma once
// Windows zone ids (and the names some servers write for common zones) to IANA names.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brimlet::calendar::recur_text::parse {

struct WindowsZoneRow {
  std::string_view key;   // lower-case
  std::string_view zone;  // IANA name
};

// Trimmed and lower-cased, the name is looked up among the aliases first, then in the general table.
std::optional<std::string> windows_zone_to_iana(std::string_view name);

std::span<const WindowsZoneRow> windows_zone_aliases();
std::span<const WindowsZoneRow> windows_zone_table();

}  // namespace brimlet::calendar::recur_text::parse
