/*
 * Cuts exception VEVENTs out of a stored resource by asking a predicate about each one. A VEVENT's
 * text is parsed on its own and its RECURRENCE-ID, or null, goes to the caller's `keep`. One
 * public function drops the exceptions of a single occurrence, the other those the cut leaves
 * behind; both let masters through.
 */
#include "commands/calendar/vevent_filter.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "caldav/ical/component.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/reader.h"
#include "caldav/ical/stored_vevent_patch.h"
#include "caldav/ical/writer.h"
#include "calendar/tz/zone.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kFilterLog = "brimlet_desktop_lib::commands::calendar::vevent_filter";

const caldav::ical::Property* recurrence_id_of(const caldav::ical::Component& vevent) {
  const caldav::ical::Property* rid = vevent.single_prop("RECURRENCE-ID");
  if (rid == nullptr) {
    // When the property is held as a repeated one, the last entry counts; an empty list means a
    // master.
    const auto* many = vevent.repeated("RECURRENCE-ID");
    if (many == nullptr || many->empty()) return nullptr;
    rid = &many->back();
  }
  return rid;
}

// `keep` sees the RECURRENCE-ID of an exception, none for a master. The VEVENTs kept, and every line around them
// (the calendar's own lines, its zones, to-dos and components of other clients), stay as the server has them.
std::string filter_vevents(std::string_view stored,
                           const std::function<bool(const caldav::ical::Property*)>& keep) {
  // The callback answers "drop?", so `keep` is negated. Text that does not parse, or holds no
  // VEVENT, answers false and stays.
  return caldav::ical::drop_vevents_where(stored, [&](std::string_view vevent) {
    std::string error;
    auto calendar = caldav::ical::read_calendar(caldav::ical::ensure_vcalendar(vevent), error);
    if (!calendar) {
      logging::warn(kFilterLog, "[iCal filter_vevents] VEVENT 파싱 실패 — 그대로 둔다 err={}", error);
      return false;
    }
    for (const auto& component : calendar->components)
      if (component.kind == "VEVENT") return !keep(recurrence_id_of(component));
    return false;
  });
}

}  // namespace

std::string filter_out_exception_vevents(std::string_view stored, std::string_view recurrence_id,
                                         const std::optional<std::string>& tzid,
                                         const caldav::ical::SeriesFrame& frame) {
  // Has to live until the filter returns, so that ids are compared with the resource's own zones
  // in force.
  const brimlet::calendar::tz::ZoneScope own_zones(caldav::ical::resource_zones(stored));
  return filter_vevents(stored, [&](const caldav::ical::Property* rid) {
    if (rid == nullptr) return true;
    const std::string* own = rid->param("TZID");
    // An id without TZID is compared as having none; no series zone is filled in here, unlike in
    // keep_vevents_before.
    return !caldav::ical::same_occurrence(rid->value, own ? std::optional<std::string>(*own) : std::nullopt,
                                          recurrence_id, tzid, frame);
  });
}

std::string keep_vevents_before(std::string_view stored, const SeriesCut& cut,
                                const std::optional<std::string>& series_zone) {
  return filter_vevents(stored, [&](const caldav::ical::Property* rid) {
    if (rid == nullptr) return true;
    const std::string* tzid = rid->param("TZID");
    const auto after = after_cut(rid->value, tzid ? std::optional<std::string>(*tzid) : series_zone, cut);
    // An id that cannot be placed gives no value, which counts as not after the cut.
    return !after.value_or(false);
  });
}

}  // namespace brimlet::commands::calendar
