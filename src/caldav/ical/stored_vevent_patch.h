#pragma once
// An edit laid over the resource it edits. The writers build an event from the fields the program knows; a
// resource another client wrote holds more (categories, links, its own X- properties and components, alarms of its
// own, other occurrences). So the written VEVENT is not sent as it is: the stored VEVENT of the same UID and
// RECURRENCE-ID takes the written lines only for what the two read differently, and keeps every other line,
// parameter and component as stored, folds included.
#include <functional>
#include <string>
#include <string_view>

namespace brimlet::caldav::ical {

// `stored` with the first VEVENT of `written` laid over its VEVENT of the same UID and RECURRENCE-ID:
// - a property (or pair, DTEND with DURATION) that reads differently takes the written lines in its stored place,
//   a new one comes after the stored properties; DTSTAMP is always the written one, a stored LAST-MODIFIED takes
//   its time; UID, RECURRENCE-ID and the author stay as stored;
// - an attendee changes only the parameters whose meaning changed (an absent one reads as the standard default),
//   one no longer written goes, a new one comes after the others; an ORGANIZER stays unless another one is written;
// - a stored VALARM stays, as written, while its offsets from the stored event's start (an end-related or absolute
//   trigger placed against the stored start and end) are still asked for, and one that cannot be placed always;
//   the others go, and the offsets no stored VALARM gives come as written;
// - the master's ATTACH lines follow the written ones; an attachment the reader cannot fetch stays.
// An occurrence the stored text has no VEVENT for becomes one made from its master's lines without the rule, laid
// over the same way, after the series' last VEVENT. Without a VEVENT of that UID, or without any calendar, the
// written VEVENT is added or the written text given. Zones the new lines name are defined from `written`.
std::string patch_stored_vevent(std::string_view stored, std::string_view written);

// `stored` without the VEVENTs of `uid` that carry a RECURRENCE-ID, every other line as it was.
std::string drop_exception_vevents(std::string_view stored, std::string_view uid);

// `stored` without the VEVENTs for which `drop` (given the VEVENT's own text) says so, every other line as it was.
std::string drop_vevents_where(std::string_view stored, const std::function<bool(std::string_view vevent)>& drop);

}  // namespace brimlet::caldav::ical
