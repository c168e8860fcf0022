#include "commands/calendar/occurrence_id.h"

#include "calendar/recur_text/parse.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/recurrence/expander.h"
#include "calendar/tz/zone.h"
#include "commands/calendar/split_point.h"

namespace brimlet::commands::calendar {
namespace {

using namespace std::chrono;
namespace tz = brimlet::calendar::tz;

// The separated store form: "YYYY-MM-DD" with an optional "THH:MM:SS", fraction and "Z".
bool separated_form(std::string_view text) {
  if (text.size() < 10 || text[4] != '-' || text[7] != '-') return false;
  if (text.size() == 10) return true;
  return text.size() >= 19 && text[10] == 'T' && text[13] == ':' && text[16] == ':';
}

// Whether two ids of one series name the same occurrence: the same day in an all-day series, the same instant
// in a timed one.
bool same_occurrence(const OccurrenceId& a, const OccurrenceId& b, const brimlet::calendar::models::Event& master) {
  if (master.all_day) return a.date == b.date;
  if (!a.time || !b.time) return false;
  return occurrence_start(a, master.event_timezone) == occurrence_start(b, master.event_timezone);
}

// Whether the series' rule or RDATEs produce the occurrence: the rule is asked for the instants the id can name
// (both of a repeated hour), and an occurrence matches by instant, or by the wall time the rule named (a time a
// clock change skips is shown later but keeps its name). None when the rule cannot be read (a zone not known
// here): the form is then all that can be checked.
std::optional<bool> produced_by_rule(const brimlet::calendar::models::Event& master, const OccurrenceId& id) {
  namespace recurrence = brimlet::calendar::recurrence;
  std::string error;
  auto set = recurrence::read_set(brimlet::calendar::recur_text::rrule_input::build(master), error);
  if (!set) return std::nullopt;
  set->exdates.clear();
  const tz::Zone frame = set->frame();
  const tz::Wall wall{id.date.time_since_epoch() + id.time.value_or(seconds{0})};
  tz::Instant from{}, to{};
  if (id.utc) {
    from = to = sys_seconds{id.date} + *id.time;
  } else {
    const auto resolved = tz::resolve(frame, wall);
    if (resolved.kind == tz::Resolution::Kind::none) {
      const auto later = tz::resolve(frame, wall + hours{1}).earliest();
      if (!later) return false;
      from = to = *later;
    } else {
      from = resolved.first;
      to = resolved.kind == tz::Resolution::Kind::ambiguous ? resolved.second : resolved.first;
    }
  }
  constexpr std::size_t kMostLooked = 8192;
  const auto found = recurrence::between(*set, from, to, kMostLooked);
  for (const auto& o : found.items) {
    if (master.all_day) {
      if (floor<days>(o.named) == floor<days>(wall)) return true;
    } else if (id.utc ? o.instant == from : (o.named == wall || o.wall == wall)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<sys_seconds> occurrence_start(const OccurrenceId& id, const std::optional<std::string>& zone) {
  const auto wall_time = id.time.value_or(seconds{0});
  if (id.utc) return sys_seconds{id.date} + wall_time;
  std::optional<tz::Zone> found;
  if (zone) found = brimlet::calendar::recur_text::parse::resolve_tz(*zone);
  const tz::Zone in = found ? *found : tz::local_zone();
  const tz::Wall wall{id.date.time_since_epoch() + wall_time};
  if (auto instant = tz::resolve(in, wall).earliest()) return *instant;
  return tz::resolve(in, wall + hours{1}).earliest();
}

std::optional<bool> after_cut(std::string_view recurrence_id, const std::optional<std::string>& zone, const SeriesCut& cut) {
  const auto id = read_occurrence_id(recurrence_id);
  if (!id) return std::nullopt;
  if (cut.all_day) return id->date > cut.last_day;
  const auto start = occurrence_start(*id, zone);
  if (!start) return std::nullopt;
  return *start >= cut.first_gone;
}

std::expected<void, error::IpcError> check_recurrence_id(const brimlet::calendar::models::Event& master,
                                                         std::string_view recurrence_id) {
  const auto id = separated_form(recurrence_id) ? read_occurrence_id(recurrence_id) : std::nullopt;
  std::string_view reason;
  if (!id)
    reason = "is not a date or date-time";
  else if (master.all_day && id->time)
    reason = "is a date-time of an all-day series";
  else if (!master.all_day && !id->time)
    reason = "is a date of a timed series";
  if (reason.empty()) return {};
  return std::unexpected(error::IpcError::validation_with_detail(
      "error.calendar.invalid_recurrence_id", "recurrence_id=" + quoted_text(recurrence_id) + " " + std::string(reason)));
}

std::expected<void, error::IpcError> check_occurrence_of_series(
    const brimlet::calendar::models::Event& master, const std::vector<brimlet::calendar::models::Event>& exceptions,
    std::string_view recurrence_id) {
  auto form = check_recurrence_id(master, recurrence_id);
  if (!form) return form;
  const auto id = read_occurrence_id(recurrence_id);
  if (!master.rrule) return {};
  for (const auto& x : exceptions) {
    if (!x.recurrence_id) continue;
    if (const auto kept = read_occurrence_id(*x.recurrence_id); kept && same_occurrence(*kept, *id, master)) return {};
  }
  if (produced_by_rule(master, *id).value_or(true)) return {};
  return std::unexpected(error::IpcError::validation_with_detail(
      "error.calendar.invalid_recurrence_id",
      "recurrence_id=" + quoted_text(recurrence_id) + " is not an occurrence of the series"));
}

}  // namespace brimlet::commands::calendar
