#pragma once
// Every date or time a caller hands in is read here before anything is stored or sent: a text that names no real
// day or time, or an instant outside the years 1 to 9999 in UTC once its offset is applied, is refused VALIDATION
// with the name of the argument that carried it. A value written wrong would otherwise reach the store or a server
// and meet the user later as a mail sent at the wrong hour or a reminder that never rings.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/rfc3339.h"
#include "error/ipc_error.h"

namespace brimlet::commands {

// Which texts an argument takes besides an RFC 3339 instant ("YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)").
enum class InstantForms {
  instant,          // nothing else
  instant_or_date,  // "YYYY-MM-DD" too
  // "YYYY-MM-DD" and a floating wall time "YYYY-MM-DDTHH:MM:SS[.frac]" too: the forms a calendar item keeps, a
  // wall time read in the item's own zone (or the viewer's).
  any_calendar_time,
};

inline constexpr std::string_view kInvalidInstantKey = "error.validation.invalid_instant";

// None when `text` is one of `forms` and names a real day and time within the years; else the refusal, whose
// "field" parameter and detail name `argument`.
std::optional<error::IpcError> refuse_instant(std::string_view argument, std::string_view text, InstantForms forms);

// The same for an optional argument: absent passes.
inline std::optional<error::IpcError> refuse_optional_instant(std::string_view argument,
                                                              const std::optional<std::string>& text,
                                                              InstantForms forms) {
  if (!text) return std::nullopt;
  return refuse_instant(argument, *text, forms);
}

// The refusal of `argument` when a reader of its own (not `refuse_instant`) found no instant in it: the same key,
// "field" parameter and detail, naming `forms`.
error::IpcError instant_refusal(std::string_view argument, InstantForms forms);

// The instant of an RFC 3339 argument, or its refusal.
std::expected<config::rfc3339::Instant, error::IpcError> read_instant(std::string_view argument, std::string_view text);

}  // namespace brimlet::commands
