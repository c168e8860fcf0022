#pragma once
// Edits of whole stored resources: the merge of several VEVENT texts into one resource, the personal-field patch of an attendee's copy, the SEQUENCE backfill and the comparison form used
// before a server delete, and the RRULE edit that ends a series.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caldav/ical/records.h"
#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {

using Alarms = std::optional<std::vector<std::int64_t>>;  // signed seconds from the start

// The VEVENTs of all texts by (UID, RECURRENCE-ID): the last copy of a key wins, at the place of its first one. The
// zones they name are defined by the first of `zone_sources` and then of the texts that defines them (else the zone
// database); the VEVENTs of `zone_sources` do not count.
std::string merge_vcalendar_vevents(const std::vector<std::string>& texts,
                                    const std::vector<std::string_view>& zone_sources = {});

// TRANSP, COLOR and the alarms of the master VEVENT changed line by line; every other line stays as stored.
std::optional<std::string> patch_vevent_personal_fields(std::string_view stored, const std::optional<std::string>& transp,
                                                        const std::optional<std::string>& color, const Alarms& alarms);

// "SEQUENCE:0" before the end of every VEVENT without one; none when no VEVENT lacked it.
std::optional<std::string> add_missing_sequence(std::string_view stored);
// Sorted lines and component blocks without DTSTAMP, SEQUENCE, LAST-MODIFIED and SCHEDULE-STATUS.
std::vector<std::string> normalize_for_backfill_compare(std::string_view text);
std::string property_name_upper(std::string_view line);

// The UNTIL that ends a series before `split`: the day before for an all-day series (in the computer's zone), one
// second before in UTC otherwise.
std::optional<std::string> split_until_value(bool all_day, calendar::tz::Instant split);
// COUNT and UNTIL replaced by UNTIL=`until`.
std::string set_rrule_until(std::string_view rrule, std::string_view until);

}  // namespace brimlet::caldav::ical
