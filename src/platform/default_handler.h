#pragma once
// Which application the desktop opens `mailto:` links and `.eml` files with: this program's application entry
// ($XDG_DATA_HOME/applications/com.brimlet.desktop.desktop) and the desktop's own tool (/usr/bin/xdg-mime, by its
// absolute path, one argument each, no shell) that reads and changes the choice. Nothing is kept here: every
// question asks the desktop afresh.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::platform::default_handler {

inline constexpr std::string_view kEntryFileName = "com.brimlet.desktop.desktop";
inline constexpr std::string_view kMailtoType = "x-scheme-handler/mailto";
inline constexpr std::string_view kEmlType = "message/rfc822";
inline constexpr const char* kDefaultTool = "/usr/bin/xdg-mime";
// The desktop's tool is a script that may hang on a broken configuration; the question gives up then.
inline constexpr std::chrono::seconds kToolWait{5};

// $XDG_DATA_HOME/applications/com.brimlet.desktop.desktop.
std::expected<std::filesystem::path, std::string> entry_path();

// The application entry that opens mailto:, brimlet: links and message/rfc822 files with `executable`; nullopt
// when the path cannot be carried by an entry. The link or file reaches the program as one argument (%u).
std::optional<std::string> entry_text(const std::filesystem::path& executable);

// Writes the entry (whole, or not at all) for this executable.
std::expected<void, std::string> install_entry();

// true when the desktop's handler of `mime_type` is this program's entry, false when it is another or none;
// nullopt when the tool cannot run, fails or does not answer within `wait`.
std::optional<bool> is_default(std::string_view mime_type, std::chrono::milliseconds wait = kToolWait);

// Writes the entry and makes it the handler of `mime_type`. The error is a start failure (the entry cannot be
// written, the tool cannot start); `refused` is a tool that ran and said no, `timed_out` one still running at the
// end of the wait (killed).
enum class SetOutcome { done, refused, timed_out };
std::expected<SetOutcome, std::string> make_default(std::string_view mime_type,
                                                    std::chrono::milliseconds wait = kToolWait);

// Tests put a scripted tool here; the program keeps the default.
void set_tool_program(std::filesystem::path program);

}  // namespace brimlet::platform::default_handler
