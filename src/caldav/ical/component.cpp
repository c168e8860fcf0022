/*
 * Decides by a property's name which of a Component's two maps holds it, and whether its value is
 * TEXT. The name tables are compared byte for byte, so names must already be upper case.
 */
#include "caldav/ical/component.h"

#include <array>

namespace brimlet::caldav::ical {

bool is_repeatable_property(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kRepeatable = {
      "ATTACH", "ATTENDEE", "CATEGORIES", "COMMENT", "CONTACT", "EXDATE", "FREEBUSY",
      "IANA-PROP", "RDATE", "RELATED", "RESOURCES", "RSTATUS", "X-PROP"};
  for (auto n : kRepeatable)
    if (n == name) return true;
  return false;
}

bool is_name_token(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool is_text_value(std::string_view name, const std::map<std::string, std::string, std::less<>>& params) {
  static constexpr std::array<std::string_view, 14> kValueTypes = {
      "BINARY", "BOOLEAN", "CAL-ADDRESS", "DATE", "DATE-TIME", "DURATION", "FLOAT",
      "INTEGER", "PERIOD", "RECUR", "TEXT", "TIME", "URI", "UTC-OFFSET"};
  // A known VALUE type overrules the name, so DESCRIPTION with VALUE=URI is not TEXT. An unknown
  // type falls through to the name table: SUMMARY with VALUE=X-FOO still is.
  if (auto it = params.find("VALUE"); it != params.end()) {
    for (auto t : kValueTypes)
      if (t == it->second) return t == "TEXT";
  }
  static constexpr std::array<std::string_view, 20> kTextNames = {
      "UID", "SUMMARY", "DESCRIPTION", "LOCATION", "COMMENT", "CONTACT", "CATEGORIES",
      "RESOURCES", "RELATED-TO", "REQUEST-STATUS", "STATUS", "TRANSP", "CLASS", "ACTION",
      "TZID", "TZNAME", "METHOD", "PRODID", "VERSION", "CALSCALE"};
  for (auto n : kTextNames)
    if (n == name) return true;
  return false;
}

void Component::add(Property property) {
  if (is_repeatable_property(property.name)) {
    // The group is looked up before the property is moved, since the move takes the name with it.
    auto& group = repeatable[property.name];
    group.push_back(std::move(property));
  } else {
    // The key needs its own copy of the name, as the same call moves the property away.
    auto name = property.name;
    single.insert_or_assign(std::move(name), std::move(property));
  }
}

void Component::set(std::string name, std::string value, std::map<std::string, std::string, std::less<>> params) {
  Property p{name, std::move(params), std::move(value)};
  single.insert_or_assign(std::move(name), std::move(p));
}

void Component::append(std::string name, std::string value, std::map<std::string, std::string, std::less<>> params) {
  // This lookup must come before the name is moved into the new property.
  auto& group = repeatable[name];
  group.push_back(Property{std::move(name), std::move(params), std::move(value)});
}

}  // namespace brimlet::caldav::ical
