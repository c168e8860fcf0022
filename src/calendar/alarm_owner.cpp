/*
 * Finds which occurrence of a recurring series owns an alarm set at a fixed instant.
 * owner_begin_time loads the master row, collects the fixed alarm instants from its text, and
 * hands owner_occurrence a predicate that tells carriers from the rest. owner_occurrence expands
 * the series window by window and turns the carrying rows into spans. owner_index holds the
 * selection rule, and the later windows rely on the rows being sorted by start.
 */
#include "calendar/alarm_owner.h"

#include <algorithm>

#include <map>
#include <set>

#include "caldav/ical/alarms.h"
#include "calendar/listing.h"
#include "calendar/recur_text/rrule_input.h"
#include "calendar/storage/mappers.h"

namespace brimlet::calendar::alarm_owner {
namespace {

using namespace std::chrono;

// Far enough to reach the next occurrence of any series that is not sparser than yearly.
constexpr days kNear{2};
constexpr days kFar{400};

}  // namespace

// A start that does not parse yields none, while an unreadable end falls back to the start. A
// value without a 'T' is a date: a row from 2024-03-05 to 2024-03-05 becomes a span of 24 hours.
std::optional<Span> span_of(const recurrence::ExpandedInstance& row) {
  auto begin = listing::parse_instance_ts_in(row.begin_time);
  if (!begin) return std::nullopt;
  auto end = listing::parse_instance_ts_in(row.end_time);
  Span span{*begin, end ? *end : *begin};
  const bool date = row.begin_time.find('T') == std::string::npos;
  if (date && span.end <= span.begin) span.end = span.begin + days{1};
  return span;
}

// Ends are exclusive. With spans 09:00-10:00 and 11:00-12:00, an instant of 10:00 picks index 1
// because the first has just ended, and 13:00 also picks index 1 as the last to start. An empty
// list gives none.
std::optional<std::size_t> owner_index(const std::vector<Span>& carriers, tz::Instant at) {
  std::optional<std::size_t> running_or_next, last;
  for (std::size_t i = 0; i < carriers.size(); ++i) {
    if (carriers[i].end > at && (!running_or_next || carriers[i].begin < carriers[*running_or_next].begin))
      running_or_next = i;
    if (!last || carriers[i].begin >= carriers[*last].begin) last = i;
  }
  return running_or_next ? running_or_next : last;
}

recurrence::ExpandResult<std::optional<recurrence::ExpandedInstance>> owner_occurrence(
    db::Connection& conn, const models::Event& master, tz::Instant at,
    const std::function<bool(const recurrence::ExpandedInstance&)>& carries) {
  struct Carrier {
    recurrence::ExpandedInstance row;
    Span span;
  };
  const std::vector<models::Event> masters{master};
  // Expands one window, keeps the carriers and sorts them by start. A carrier whose start cannot
  // be parsed is dropped, and an expansion error is passed up rather than read as an empty window.
  auto carriers_in = [&](tz::Instant from, tz::Instant to) -> recurrence::ExpandResult<std::vector<Carrier>> {
    auto rows = recurrence::compute_rows_on_conn(conn, masters, storage::format_utc_z(from), storage::format_utc_z(to));
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<Carrier> out;
    for (auto& [id, row] : *rows) {
      if (!carries(row)) continue;
      if (auto span = span_of(row)) out.push_back({std::move(row), *span});
    }
    // The front() and back() calls below depend on this order; carriers with equal starts keep the
    // order of expansion.
    std::stable_sort(out.begin(), out.end(), [](const Carrier& a, const Carrier& b) { return a.span.begin < b.span.begin; });
    return out;
  };
  auto pick = [&](const std::vector<Carrier>& found) -> std::optional<std::size_t> {
    std::vector<Span> spans;
    for (const auto& c : found) spans.push_back(c.span);
    return owner_index(spans, at);
  };
  // Whole seconds serve for the window bounds only; the choice of owner still compares against the
  // exact instant.
  const auto at_s = floor<seconds>(at);
  auto near = carriers_in(at_s - kNear, at_s + kNear);
  if (!near) return std::unexpected(std::move(near.error()));
  const bool near_has_next =
      std::any_of(near->begin(), near->end(), [&](const Carrier& c) { return c.span.end > at; });
  // The index from pick is present here, since at least one carrier was just seen to end after the
  // instant.
  if (near_has_next) return (*near)[*pick(*near)].row;
  auto later = carriers_in(at_s + kNear, at_s + kFar);
  if (!later) return std::unexpected(std::move(later.error()));
  // All nearby carriers have ended by now, so the earliest later one is next in line.
  if (!later->empty()) return later->front().row;
  // Nothing follows, so the latest ended carrier owns the alarm, and a nearby one is preferred to
  // those of the earlier window.
  if (!near->empty()) return near->back().row;
  auto earlier = carriers_in(at_s - kFar, at_s - kNear);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (!earlier->empty()) return earlier->back().row;
  return std::optional<recurrence::ExpandedInstance>{};
}

recurrence::ExpandResult<std::optional<std::string>> owner_begin_time(db::Connection& conn, std::string_view master_id,
                                                                      tz::Instant at) {
  static const std::string master_sql =
      "SELECT " + std::string(storage::kEventLightColumns) + ", ical_data FROM events WHERE id = ? AND " +
      recur_text::rrule_input::recurs_sql("events");
  auto stmt = conn.prepare(db::Cached{master_sql});
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(std::string(master_id));
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().text());
  // Either no event has this id or the event does not recur; both answer none rather than an
  // error.
  if (!*row) return std::optional<std::string>{};
  auto master = storage::event_from_row(*stmt);
  if (!master) return std::unexpected(std::move(master.error()));
  // The instants of their own that a row's text holds for its VEVENT: the master's, or an exception's own.
  auto instants_of = [](std::string_view ical, const std::optional<std::string>& recurrence_id) {
    std::set<tz::Instant> out;
    for (const auto& trigger : caldav::ical::read_event_alarms(ical, recurrence_id).triggers)
      if (trigger.anchor == caldav::ical::EventTrigger::Anchor::instant) out.insert(trigger.at);
    return out;
  };
  // The index must equal the number of columns in kEventLightColumns, because ical_data is
  // selected right after them.
  const auto master_instants = instants_of(stmt->column_text_view(33), std::nullopt);
  if (auto reset = stmt->reset(); !reset) return std::unexpected(reset.error().text());
  std::map<std::string, std::set<tz::Instant>> exception_instants;
  // The predicate can answer only true or false, so a database error met inside it is kept here
  // and checked once the search is over.
  std::optional<std::string> failure;
  const auto carries = [&](const recurrence::ExpandedInstance& occurrence) {
    // An occurrence without an exception row takes its alarms from the master's text, so the
    // answer is the same for all of these.
    if (!occurrence.exception_event_id) return master_instants.contains(at);
    auto known = exception_instants.find(*occurrence.exception_event_id);
    if (known == exception_instants.end()) {
      auto text = conn.prepare(db::Cached{"SELECT ical_data, recurrence_id FROM events WHERE id = ?"});
      std::set<tz::Instant> held;
      if (!text) {
        failure = text.error().text();
      } else {
        text->bind_all(*occurrence.exception_event_id);
        auto found = text->step();
        if (!found) failure = found.error().text();
        else if (*found && !text->is_null(0)) held = instants_of(text->column_text_view(0), text->column_optional_text(1));
        (void)text->reset();
      }
      // An empty set is stored too, so an exception without such alarms is not queried again when
      // another window meets it.
      known = exception_instants.emplace(*occurrence.exception_event_id, std::move(held)).first;
    }
    return known->second.contains(at);
  };
  auto owner = owner_occurrence(conn, *master, at, carries);
  if (!owner) return std::unexpected(std::move(owner.error()));
  // A failed lookup made its exception look like a non-carrier, so the owner found may be the
  // wrong one and is discarded.
  if (failure) return std::unexpected(std::move(*failure));
  if (!*owner) return std::optional<std::string>{};
  return std::optional<std::string>((*owner)->begin_time);
}

}  // namespace brimlet::calendar::alarm_owner
