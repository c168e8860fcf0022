/*
 * Checks a setting's JSON value against a fixed table of the kinds expected for known keys. The
 * lookup matches section and key together, then tests the type of the value and, for lists of
 * text, of its elements; nothing is converted.
 */
#include "settings/document_values.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace brimlet::settings::sync_adapter {
namespace {

// A flag takes true or false alone, so 1 and "true" fail. A scalar takes a string, a number or a
// boolean, but no array, object or null.
enum class Kind { flag, scalar, text_list, list };

struct KeyKind {
  std::string_view section;
  std::string_view key;
  Kind kind;
};

// Switches by their names; names, labels, colours and formats are single values; the lists the program itself
// reads (favourites, sync targets, feeds) are lists.
constexpr std::array<KeyKind, 25> kKinds{{
    {"account", "accountColor", Kind::scalar},
    {"account", "accountName", Kind::scalar},
    {"calendar", "calendarSyncTargets", Kind::text_list},
    {"calendar", "hideCanceledMeeting", Kind::flag},
    {"calendar", "hideDeclinedMeeting", Kind::flag},
    {"calendar", "icsSubscriptions", Kind::list},
    {"calendar", "secondaryTimezone", Kind::scalar},
    {"calendar", "secondaryTimezoneLabel", Kind::scalar},
    {"calendar", "showSecondaryTimezone", Kind::flag},
    {"calendar", "showWeekNumber", Kind::flag},
    {"email", "alwaysRequestReadReceipt", Kind::flag},
    {"email", "confirmBeforeSend", Kind::flag},
    {"email", "favoriteMailboxes", Kind::text_list},
    {"email", "isAutoMarkAsReadWhenReplyingOrForwarding", Kind::flag},
    {"email", "isKnownAlwaysShowExternalResources", Kind::flag},
    {"email", "isMarkAsReadWhenDeleted", Kind::flag},
    {"email", "isMarkAsReadWhenOpen", Kind::flag},
    {"email", "isUnknownAlwaysShowExternalResources", Kind::flag},
    {"email", "mailUseThread", Kind::flag},
    {"email", "showOriginalMessage", Kind::flag},
    {"general", "dateFormat", Kind::scalar},
    {"general", "locale", Kind::scalar},
    {"general", "timeFormat", Kind::scalar},
    {"todo", "todoSyncTargets", Kind::text_list},
    {"ai", "language", Kind::scalar},
}};

bool of_kind(Kind kind, const nlohmann::json& value) {
  switch (kind) {
    case Kind::flag: return value.is_boolean();
    case Kind::scalar: return value.is_string() || value.is_number() || value.is_boolean();
    case Kind::text_list:
      // An empty array passes, as all_of holds for no elements; ["a", 1] fails on its second
      // element.
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const auto& v) { return v.is_string(); });
    case Kind::list: return value.is_array();
  }
  return false;
}

}  // namespace

// Null passes for any key, before the table is consulted.
bool has_setting_kind(std::string_view section, std::string_view key, const nlohmann::json& value) {
  if (value.is_null()) return true;
  for (const auto& known : kKinds)
    if (known.section == section && known.key == key) return of_kind(known.kind, value);
  // A key without an entry passes: the table narrows values and is no list of permitted keys, so
  // callers must test that separately.
  return true;
}

}  // namespace brimlet::settings::sync_adapter
