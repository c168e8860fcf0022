#include "commands/instant_arg.h"

#include <string>

namespace brimlet::commands {
namespace {

namespace rfc3339 = config::rfc3339;

bool date_only(std::string_view text) {
  if (text.size() != 10) return false;
  // A date is the instant of its midnight as far as the years go: 0001-01-01 and 9999-12-31 are both inside.
  const std::string midnight = std::string(text) + "T00:00:00Z";
  return rfc3339::parse_bounded(midnight).has_value();
}

// A floating wall time names no instant; it must still be a real day and time of the years.
bool floating_wall(std::string_view text) {
  if (text.size() < 19 || text.back() == 'Z' || text.back() == 'z') return false;
  const std::string as_utc = std::string(text) + "Z";
  return rfc3339::parse_bounded(as_utc).has_value();
}

}  // namespace

error::IpcError instant_refusal(std::string_view argument, InstantForms forms) {
  std::string wanted = "an RFC 3339 date-time";
  if (forms == InstantForms::instant_or_date) wanted += " or a date";
  if (forms == InstantForms::any_calendar_time) wanted += ", a date or a local date-time";
  return error::IpcError::validation_with_detail(std::string(kInvalidInstantKey),
                                                 std::string(argument) + ": not " + wanted +
                                                     " within 0001-01-01 and 9999-12-31 UTC")
      .with_params({{"field", std::string(argument)}});
}

std::optional<error::IpcError> refuse_instant(std::string_view argument, std::string_view text, InstantForms forms) {
  if (rfc3339::parse_bounded(text)) return std::nullopt;
  if (forms != InstantForms::instant && date_only(text)) return std::nullopt;
  if (forms == InstantForms::any_calendar_time && floating_wall(text)) return std::nullopt;
  return instant_refusal(argument, forms);
}

std::expected<rfc3339::Instant, error::IpcError> read_instant(std::string_view argument, std::string_view text) {
  auto instant = rfc3339::parse_bounded(text);
  if (!instant) return std::unexpected(instant_refusal(argument, InstantForms::instant));
  return *instant;
}

}  // namespace brimlet::commands
