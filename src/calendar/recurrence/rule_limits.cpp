/*
 * Judges how the parts of a rule's text go together, and whether its UNTIL has the form of the
 * series' start. Both entry points split the text anew with parts_of and look names up in the map
 * it returns, so they share no state and can be called in either order. Neither checks the values'
 * own syntax.
 */
#include "calendar/recurrence/rule_limits.h"

#include <map>

#include "ascii/ascii.h"

namespace brimlet::calendar::recurrence {
namespace {

// The rule's parts by upper-case name (the first of a repeated one), values as written.
std::map<std::string, std::string_view, std::less<>> parts_of(std::string_view rrule) {
  // The keys are copies, but the values are views into the caller's text, so the map must not
  // outlive that text.
  std::map<std::string, std::string_view, std::less<>> out;
  while (!rrule.empty()) {
    const auto semicolon = rrule.find(';');
    const auto part = rrule.substr(0, semicolon);
    const auto equals = part.find('=');
    if (equals != std::string_view::npos)
      out.emplace(ascii::upper(ascii::trim(part.substr(0, equals))), ascii::trim(part.substr(equals + 1)));
    if (semicolon == std::string_view::npos) break;
    rrule.remove_prefix(semicolon + 1);
  }
  return out;
}

// A BYDAY item with something before its two-letter day: an ordinal.
bool has_ordinal(std::string_view by_day) {
  while (true) {
    const auto comma = by_day.find(',');
    // "MO" has 2 characters and "1MO" has 3, so the trimmed length alone tells them apart.
    if (ascii::trim(by_day.substr(0, comma)).size() > 2) return true;
    if (comma == std::string_view::npos) return false;
    by_day.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::string> why_not_expanded(std::string_view rrule) {
  const auto parts = parts_of(rrule);
  const auto found = parts.find("FREQ");
  if (found == parts.end()) return std::nullopt;
  const std::string freq = ascii::upper(found->second);
  const auto has = [&](std::string_view name) { return parts.contains(name); };
  const bool yearly = freq == "YEARLY", monthly = freq == "MONTHLY", weekly = freq == "WEEKLY", daily = freq == "DAILY";
  if (has("BYWEEKNO") && !yearly) return "BYWEEKNO in a rule that is not yearly";
  if (has("BYMONTHDAY") && weekly) return "BYMONTHDAY in a weekly rule";
  if (has("BYYEARDAY") && (daily || weekly || monthly)) return "BYYEARDAY in a " + ascii::lower(freq) + " rule";
  // at() throws on a missing name, so has() must be asked first.
  if (has("BYDAY") && has_ordinal(parts.at("BYDAY"))) {
    if (!yearly && !monthly) return "an ordinal BYDAY in a " + ascii::lower(freq) + " rule";
    if (has("BYWEEKNO")) return "an ordinal BYDAY beside BYWEEKNO";
  }
  if (has("BYSETPOS")) {
    bool beside = false;
    for (const char* other : {"BYSECOND", "BYMINUTE", "BYHOUR", "BYDAY", "BYMONTHDAY", "BYYEARDAY", "BYWEEKNO", "BYMONTH"})
      beside = beside || has(other);
    if (!beside) return "BYSETPOS without another BY part";
    if (has("BYWEEKNO") || has("RSCALE")) return "BYSETPOS over weeks of the year or another calendar scale";
  }
  return std::nullopt;
}

bool until_fits_start(std::string_view rrule, StartForm start) {
  const auto parts = parts_of(rrule);
  const auto until = parts.find("UNTIL");
  if (until == parts.end()) return true;
  const std::string_view value = until->second;
  // back() below needs at least one character.
  if (value.empty()) return false;
  const bool date = value.find_first_of("Tt") == std::string_view::npos;
  const bool utc = !date && (value.back() == 'Z' || value.back() == 'z');
  switch (start) {
    case StartForm::date: return date;
    case StartForm::fixed: return utc;
    // A closing Z makes no difference here: 20240131T100000 and 20240131T100000Z both pass, where
    // a fixed start takes just the second.
    case StartForm::floating: return !date;
  }
  return false;
}

}  // namespace brimlet::calendar::recurrence
