#pragma once
// Desktop Entry files (the freedesktop.org format of autostart entries and application entries): the text of one,
// an Exec line whose arguments are quoted by the format's rules (so that a path with spaces, quotes or "%" is
// never split or read as a field code), reading one back, and writing one whole or not at all.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::platform::desktop_entry {

// One argument as the Exec key wants it: bare when it has no reserved character, else in double quotes with
// '"', '`', '$' and '\' escaped; "%" doubled either way; then the string type's own escaping of '\'.
// nullopt for a text no entry can carry (a control character, empty).
std::optional<std::string> exec_argument(std::string_view argument);

// The Exec value of these arguments (no field code), or nullopt when one cannot be carried.
std::optional<std::string> exec_line(const std::vector<std::string>& arguments);

// The arguments of an Exec value, unquoted and unescaped; nullopt when it is malformed (an open quote, an
// unescaped reserved character inside quotes, a dangling escape).
std::optional<std::vector<std::string>> parse_exec(std::string_view value);

// The keys of the [Desktop Entry] group (later duplicates ignored, other groups and comments skipped).
std::map<std::string, std::string> read_main_group(std::string_view text);

// Writes `text` to a temporary name in the same folder and renames it over `path`; the folder is created.
std::expected<void, std::string> write_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace brimlet::platform::desktop_entry
