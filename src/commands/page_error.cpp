#include "commands/page_error.h"

#include <array>
#include <string>

#include "commands/args.h"
#include "logging/excerpt.h"
#include "logging/log.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands";

// The store's texts for a row that is not there: the id the page sent names nothing.
constexpr std::array<std::string_view, 2> kMissingRow = {
    "no rows returned by a query that expected to return at least one row",
    "FOREIGN KEY constraint failed",
};
// Texts only the database driver or a library writes.
constexpr std::array<std::string_view, 9> kLibraryText = {
    "error returned from database", "error communicating with database", "no rows returned by a query",
    "constraint failed",            "SQLITE",                            "sqlite",
    "no such table",                "no such column",                    "[json.exception",
};

bool holds_any(std::string_view text, auto const& needles) {
  for (auto needle : needles)
    if (text.find(needle) != std::string_view::npos) return true;
  return false;
}

// A key of the form "error.<area>.<reason>" with nothing else in it.
bool is_plain_key(std::string_view message) {
  if (!message.starts_with("error.")) return false;
  for (char c : message)
    if (c == ' ' || c == ':') return false;
  return true;
}

bool is_not_found_key(std::string_view message) {
  const auto dot = message.rfind('.');
  const auto reason = dot == std::string_view::npos ? message : message.substr(dot + 1);
  return is_plain_key(message) && (reason.starts_with("not_found") || reason.ends_with("not_found"));
}

bool is_contact_subsystem(int subsystem) { return subsystem == 19 || subsystem == 20; }

// A detail or text that echoes what the page sent (a megabyte id) is cut, so that the answer stays short; with the
// excerpt's length note it stays under 256 bytes.
constexpr std::size_t kShownBytes = 200;

}  // namespace

bool settles_page_errors(int subsystem) noexcept {
  switch (subsystem) {
    case 15: case 16: case 18: case 19: case 20: case 21: case 32: case 33: case 35: return true;
    default: return false;
  }
}

void settle_page_error(std::string_view command, int subsystem, CommandError& error) {
  auto& value = error.value;
  if (value.is_string()) {
    // The framework's argument text stays, in its own words (a record read by a body's own reader may still
    // carry the JSON library's prefix); a text error carrying the store's words does not.
    const std::string text = value.get<std::string>();
    if (text.starts_with("invalid args `")) {
      const auto colon = text.find("`: ");
      if (colon != std::string::npos)
        value = text.substr(0, colon + 3) + conversion_reason(std::string_view(text).substr(colon + 3));
      return;
    }
    if (!holds_any(text, kLibraryText)) {
      if (text.size() > kShownBytes) value = logging::excerpt(text, kShownBytes);
      return;
    }
    logging::warn(kTarget, "[ipc] 명령 {} 실패 (내부 오류 텍스트는 로그에만): {}", command, logging::excerpt(text));
    value = nlohmann::ordered_json{{"code", "INTERNAL"}, {"message", "error.internal.unknown"}};
    return;
  }
  if (!value.is_object() || !value.contains("code") || !value.contains("message")) return;
  const std::string code = value.value("code", "");
  const std::string message = value.value("message", "");
  const std::string detail = value.contains("detail") && value["detail"].is_string() ? value["detail"].get<std::string>() : "";
  const std::string both = message + "\n" + detail;

  // A failed read is never taken for a missing row by its key: the read did not find out whether the row is there.
  const bool missing = (code != "DATABASE" && is_not_found_key(message)) || holds_any(both, kMissingRow);
  const bool leaked = holds_any(both, kLibraryText);
  if (leaked) logging::warn(kTarget, "[ipc] 명령 {} 실패 (내부 오류 텍스트는 로그에만): [{}] {} {}", command, code,
                  logging::excerpt(message), logging::excerpt(detail));

  if (missing) {
    value["code"] = "NOT_FOUND";
    if (!is_not_found_key(message))
      value["message"] = is_contact_subsystem(subsystem) ? "error.contacts.not_found" : "error.calendar.not_found";
  } else if (leaked && !is_plain_key(message)) {
    value["message"] = code == "DATABASE" ? "error.database.query_failed" : "error.internal.unknown";
  }
  if (leaked) {
    value.erase("detail");
  } else if (detail.size() > kShownBytes) {
    value["detail"] = logging::excerpt(detail, kShownBytes);
  }
  const std::string shown_message = value.value("message", "");
  if (shown_message.size() > kShownBytes) value["message"] = logging::excerpt(shown_message, kShownBytes);
}

}  // namespace brimlet::commands
