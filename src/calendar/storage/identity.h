#pragma once
// The address under which the user acts in a calendar folder.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::calendar::storage {

struct CalendarIdentity {
  std::string identity_email;
  std::string account_email;
  friend bool operator==(const CalendarIdentity&, const CalendarIdentity&) = default;
};

// Trims, drops a leading "mailto:" in any ASCII case, trims again, lower-cases ASCII letters.
std::string normalize_identity_email(std::string_view text);

// A shared folder acts under its owner's address unless the owner is an organisation-unit mailbox
// ("ou_<digits>_<digits>_<letters and digits>@..."), in which the user acts as themself.
CalendarIdentity resolve_calendar_identity(bool is_shared, const std::optional<std::string>& owner_email,
                                           std::string_view account_email);

}  // namespace brimlet::calendar::storage
