// One recurring series edited in the two ways that rewrite its whole resource: an occurrence edited on its own
// (an exception row, the series' one text merged and copied to every row, the instances written again) and the
// series split at an occurrence (the old half ended, its later exceptions dropped, a new series inserted, both
// halves' instances written). The series is a two-year daily meeting in Europe/Berlin with 60 exceptions, and again
// with 300, in an encrypted store of this build.
//
// Ours is the command's body through to the end of its push, whose PUT goes to a connection that records it and
// answers 201 with an ETag. The peer is libical doing the same text work (parse the stored resource, replace or
// drop VEVENTs, rewrite a rule, serialise, expand the occurrences) with bare prepared statements writing the same
// rows into a second encrypted store, its PUT recorded as a string. Medians of several rounds, each side in turn.
// After every round the rows ours wrote to `instances` are compared with an independent expansion of the texts it
// stored (Python's recurring_ical_events); a difference ends the run with an error.
#include <fmt/core.h>
#include <libical/ical.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "account/credential.h"
#include "caldav/client/dav_clients.h"
#include "caldav/push_queue.h"
#include "calendar/coverage.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/sync/pass.h"
#include "commands/calendar/series_commands.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace {

using namespace brimlet;
using namespace std::chrono;
namespace fs = std::filesystem;

// Used for counts under 300. Odd on purpose of median(): sorted[5 / 2] is then the true middle
// round, and so is sorted[3 / 2] for three rounds.
constexpr int kRounds = 5;  // 3 for the 300 series, whose rounds take seconds each
constexpr int kEditsPerRound = 20;
constexpr int kSplitsPerRound = 8;
constexpr const char* kZone = "Europe/Berlin";
// UNTIL is inclusive and in UTC. The last occurrence, 31 December 2027 at 09:00 in Berlin, is
// 08:00Z and so falls before it; the rule gives 365 + 365 = 730 occurrences.
constexpr const char* kRule = "FREQ=DAILY;UNTIL=20271231T230000Z";  // 1 January 2026 to 31 December 2027
constexpr const char* kSplitAt = "2027-03-15T08:00:00Z";              // 09:00 in Berlin, before summer time

// Holds the calling thread until the coroutine has finished on the process runtime, so main must
// install that runtime before the first call.
template <typename T>
T block(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

// Takes its own copy, so the caller's order is kept. The list must not be empty; with an even
// count this gives the upper of the two middle values, not their mean.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Accepts any result that tests false on failure and whose error() has text(). It throws past the
// caller without a ROLLBACK, so a failure inside a transaction is meant to end the run, not to be
// caught and carried on from.
void must(const auto& done, const std::string& what) {
  if (!done) throw std::runtime_error(what + ": " + done.error().text());
}

// Day `n` after 1 July 2026 as "%Y-%m-%d".
std::string day_after_july(int n) {
  const sys_days day = sys_days{year{2026} / July / 1} + days{n};
  const year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}
// Joins a dashed day and a bare time into iCalendar's form: "2026-07-07" and "090000" give
// "20260707T090000". The rows keep the dashed form, the texts this one.
std::string compact(const std::string& dashed_day, const char* time) {
  std::string d = dashed_day;
  d.erase(std::remove(d.begin(), d.end(), '-'), d.end());
  return d + "T" + time;
}

// The stored resource and rows of one series: the master and `exceptions` occurrences moved to 11:00, spread over
// the coverage window.
struct SeriesShape {
  int exceptions;
  // Whole-number spacing in days: 360 / 60 = 6, 360 / 300 = 1, and above 360 exceptions it stays
  // at 1 so that no two share a day. It divides by `exceptions`, so it may be called only when
  // there is at least one; with 0 the seeding loops never reach it.
  int step() const { return std::max(1, 360 / exceptions); }
  // With 60 exceptions the last is day 59 * 6 = 354, 20 June 2027; with 300 it is day 299, 26
  // April 2027. Both runs therefore have exceptions on either side of the split in March.
  std::string exception_day(int k) const { return day_after_july(k * step()); }
};

// Builds the whole resource: the master first, then one VEVENT per exception under the same UID.
// The text names a TZID but holds no VTIMEZONE, which is why the libical side has to attach the
// zone itself.
std::string series_text(const std::string& uid, const SeriesShape& shape) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//bench//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                     "\r\nDTSTAMP:20251201T000000Z\r\nDTSTART;TZID=Europe/Berlin:20260101T090000\r\n"
                     "DTEND;TZID=Europe/Berlin:20260101T093000\r\nRRULE:" + kRule +
                     "\r\nSUMMARY:Standup\r\nSEQUENCE:0\r\nSTATUS:CONFIRMED\r\nEND:VEVENT\r\n";
  for (int k = 0; k < shape.exceptions; ++k) {
    const std::string day = shape.exception_day(k);
    // RECURRENCE-ID keeps the original 09:00 start, which names the occurrence being replaced,
    // while DTSTART holds the new 11:00 start. The two must not be swapped, or the override would
    // match no occurrence of the rule.
    text += fmt::format("BEGIN:VEVENT\r\nUID:{0}\r\nDTSTAMP:20251201T000000Z\r\nRECURRENCE-ID;TZID=Europe/Berlin:{1}\r\n"
                        "DTSTART;TZID=Europe/Berlin:{2}\r\nDTEND;TZID=Europe/Berlin:{3}\r\nSUMMARY:Moved {4}\r\n"
                        "SEQUENCE:1\r\nSTATUS:CONFIRMED\r\nEND:VEVENT\r\n",
                        uid, compact(day, "090000"), compact(day, "110000"), compact(day, "113000"), k);
  }
  return text + "END:VCALENDAR\r\n";
}

// Writes the same rows into either store, so both sides start equal. Ids derive from the tag ("m-"
// master, "u-" uid, "x-" exception), so a tag may be used once per store. Instances are not
// written here; seed_both has each side expand its own.
void seed_series(db::Connection& c, const std::string& tag, const SeriesShape& shape) {
  const std::string master = "m-" + tag, uid = "u-" + tag, text = series_text(uid, shape);
  must(c.exec("BEGIN IMMEDIATE"), "begin");
  must(db::execute(c,
                   "INSERT INTO events (id, calendar_id, account_id, uid, etag, url, summary, dtstart, dtend, rrule, "
                   "status, ical_data, event_timezone, sequence, created_at, updated_at) VALUES (?, 'cal', 'acc', ?, "
                   "'\"e0\"', ?, 'Standup', '2026-01-01T09:00:00', '2026-01-01T09:30:00', ?, 'CONFIRMED', ?, ?, 0, "
                   "'2025-12-01T00:00:00Z', '2025-12-01T00:00:00Z')",
                   master, uid, "/dav/u/work/" + uid + ".ics", std::string(kRule), text, std::string(kZone)),
       "master");
  // Each exception row carries the full resource text, not just its own VEVENT. Its recurrence_id
  // is the wall time of the original start, such as "2026-07-07T09:00:00"; the lookups by string
  // on the peer's side rely on exactly this form.
  for (int k = 0; k < shape.exceptions; ++k) {
    const std::string day = shape.exception_day(k);
    must(db::execute(c,
                     "INSERT INTO events (id, calendar_id, account_id, uid, etag, url, summary, dtstart, dtend, status, "
                     "ical_data, event_timezone, sequence, recurrence_id, original_event_id, created_at, updated_at) "
                     "VALUES (?, 'cal', 'acc', ?, '\"e0\"', ?, ?, ?, ?, 'CONFIRMED', ?, ?, 1, ?, ?, "
                     "'2025-12-01T00:00:00Z', '2025-12-01T00:00:00Z')",
                     "x-" + tag + "-" + std::to_string(k), uid, "/dav/u/work/" + uid + ".ics",
                     "Moved " + std::to_string(k), day + "T11:00:00", day + "T11:30:00", text, std::string(kZone),
                     day + "T09:00:00", master),
         "exception");
  }
  must(c.exec("COMMIT"), "commit");
}

// ---- The peer: libical and bare statements. ----

icaltimezone* berlin() {
  // libical owns its built-in zones, so the pointer is kept for the whole run and never freed.
  static icaltimezone* zone = icaltimezone_get_builtin_timezone(kZone);
  return zone;
}

// Formats an instant in UTC with a trailing Z, the form of begin_time and end_time in the peer's
// instance rows.
std::string utc_text(time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}
// Prints the fields as they stand and ignores the zone, so the caller must first have the time in
// Berlin's clock. The result is compared with recurrence_id as a string, hence the fixed widths
// and no Z.
std::string wall_text(icaltimetype t) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.year, t.month, t.day, t.hour, t.minute, t.second);
}
// Labels the parsed time with the zone without shifting its fields: "20260701T090000" stays 09:00
// and comes to mean 07:00Z once it is turned into an instant.
icaltimetype berlin_time(const std::string& compact_text) {
  icaltimetype t = icaltime_from_string(compact_text.c_str());
  return icaltime_set_timezone(&t, berlin());
}
// Adds the TZID that makes a bare wall time a Berlin time; without it the property would be a
// floating time. The property takes ownership of the parameter and is handed back so that calls
// can be nested.
icalproperty* zoned(icalproperty* p) {
  icalproperty_add_parameter(p, icalparameter_new_tzid(kZone));
  return p;
}
time_t instant_of(icalproperty* p) {
  icaltimetype t = icalproperty_get_datetime_with_component(p, nullptr);
  // With no VTIMEZONE in the text the TZID alone may not give libical a zone, so it is set here.
  // Every TZID is read as Berlin, which holds for the texts of this benchmark only. For example
  // 20260701T110000 becomes 09:00Z.
  if (icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER) != nullptr) t = icaltime_set_timezone(&t, berlin());
  return icaltime_as_timet_with_zone(t, t.zone != nullptr ? t.zone : icaltimezone_get_utc_timezone());
}

std::string serialised(icalcomponent* root) {
  // The _r form returns memory that the caller owns, so the text is copied out and then released
  // with free.
  char* text = icalcomponent_as_ical_string_r(root);
  std::string out(text);
  free(text);
  return out;
}

// Finds the VEVENT with no RECURRENCE-ID, or null if there is none. It moves the component cursor
// that libical keeps inside `root`, so it must not be called from within another first/next loop
// over the same root.
icalcomponent* master_of(icalcomponent* root) {
  for (icalcomponent* e = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); e != nullptr;
       e = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT))
    if (icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY) == nullptr) return e;
  return nullptr;
}

// One row for `instances`, begin and end in UTC. peer_expand fills recurrence_id for each
// occurrence with its wall time in the series, and exception_id only where an override stands in
// for it.
struct PeerInstance {
  std::string begin, end;
  std::optional<std::string> exception_id, recurrence_id;
};

// The occurrences of the series in `root` within the window, its RECURRENCE-ID VEVENTs in place of the ones they
// replace; `exception_ids` maps a recurrence id's wall text to its row.
std::vector<PeerInstance> peer_expand(icalcomponent* root, time_t from, time_t to,
                                      const std::vector<std::pair<std::string, std::string>>& exception_ids) {
  struct Moved {
    time_t start, end;
    std::string wall, id;
  };
  // The overrides are gathered before the rule is expanded, because the callback below must
  // already know which occurrences have been replaced and with what times.
  std::vector<Moved> moved;
  for (icalcomponent* e = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); e != nullptr;
       e = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT)) {
    icalproperty* rid = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY);
    if (rid == nullptr) continue;
    Moved m{instant_of(icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY)),
            instant_of(icalcomponent_get_first_property(e, ICAL_DTEND_PROPERTY)),
            wall_text(icalproperty_get_recurrenceid(rid)), {}};
    // Links the override to its row by wall text, for example "2026-07-07T09:00:00" to the id
    // "x-<tag>-1" in the 60 series. Both lists hold every exception, so this costs their count
    // squared. An override with no such row keeps an empty id.
    for (const auto& [wall, id] : exception_ids)
      if (wall == m.wall) m.id = id;
    moved.push_back(std::move(m));
  }
  // The callback is a plain C function pointer and can capture nothing, so what it needs travels
  // through the void pointer. Pointing at locals works because libical makes all its calls before
  // foreach_recurrence returns.
  struct Collected {
    std::vector<PeerInstance>* out;
    std::vector<Moved>* moved;
  };
  std::vector<PeerInstance> out;
  Collected collected{&out, &moved};
  icalcomponent* master = master_of(root);
  // libical reads the zoned start itself only through a VTIMEZONE; the series' zone is set on it here.
  icalproperty* start = icalcomponent_get_first_property(master, ICAL_DTSTART_PROPERTY);
  icalproperty* end = icalcomponent_get_first_property(master, ICAL_DTEND_PROPERTY);
  const icaltimetype zoned_start = berlin_time(icaltime_as_ical_string(icalproperty_get_dtstart(start)));
  const icaltimetype zoned_end = berlin_time(icaltime_as_ical_string(icalproperty_get_dtend(end)));
  // This changes the caller's tree, not a copy. edit and split therefore serialise the text they
  // store before they expand, so that nothing done here reaches a stored text or a PUT.
  icalcomponent_set_dtstart(master, zoned_start);
  icalcomponent_set_dtend(master, zoned_end);
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  // The window bounds are passed in UTC. An override is reached through the occurrence it
  // replaces, so what decides whether it appears is the original start and not the moved one.
  icalcomponent_foreach_recurrence(
      master, icaltime_from_timet_with_zone(from, 0, utc), icaltime_from_timet_with_zone(to, 0, utc),
      [](icalcomponent*, icaltime_span* span, void* data) {
        auto* c = static_cast<Collected*>(data);
        // RECURRENCE-ID names the start on the series' own clock, so the instant is turned back
        // into Berlin time before comparing: 07:00Z in July and 08:00Z in January are both 09:00.
        const std::string wall = wall_text(icaltime_from_timet_with_zone(span->start, 0, berlin()));
        for (const auto& m : *c->moved)
          if (m.wall == wall) {
            // The override's own times go into the row, while recurrence_id still records the slot
            // it replaced. Returning here keeps the original occurrence from being written as
            // well.
            c->out->push_back({utc_text(m.start), utc_text(m.end), m.id, m.wall});
            return;
          }
        c->out->push_back({utc_text(span->start), utc_text(span->end), std::nullopt, wall});
      },
      &collected);
  return out;
}

std::vector<std::pair<std::string, std::string>> peer_exception_rows(db::Connection& c, const std::string& uid) {
  std::vector<std::pair<std::string, std::string>> out;
  auto stmt = c.prepare("SELECT id, recurrence_id FROM events WHERE calendar_id = 'cal' AND uid = ? AND "
                        "recurrence_id IS NOT NULL");
  must(stmt, "prepare");
  stmt->bind_all(uid);
  while (true) {
    auto row = stmt->step();
    must(row, "exceptions");
    if (!*row) break;
    // The columns are swapped on the way out: the wall text comes first and the row id second, the
    // order in which peer_expand unpacks the pairs.
    out.emplace_back(stmt->column_text(1), stmt->column_text(0));
  }
  return out;
}

// Replaces all instance rows of one event and leaves no old ones behind. It opens its own
// transaction, and SQLite does not nest BEGIN, so callers must have committed theirs first.
std::size_t peer_write_instances(db::Connection& c, const std::string& event_id, const std::vector<PeerInstance>& rows) {
  {
    // The stored rows are stepped through and not used, but the read counts towards the peer's
    // time. The enclosing block destroys this statement before the transaction starts.
    auto stored = c.prepare("SELECT begin_time, end_time, exception_event_id, recurrence_id FROM instances WHERE event_id = ?");
    must(stored, "prepare");
    stored->bind_all(event_id);
    while (true) {
      auto row = stored->step();
      must(row, "stored");
      if (!*row) break;
    }
  }
  must(c.exec("BEGIN IMMEDIATE"), "begin");
  must(db::execute(c, "DELETE FROM instances WHERE event_id = ?", event_id), "clear");
  auto insert = c.prepare("INSERT INTO instances (event_id, begin_time, end_time, exception_event_id, recurrence_id) "
                          "VALUES (?, ?, ?, ?, ?)");
  must(insert, "prepare");
  for (const auto& r : rows) {
    insert->bind_all(event_id, r.begin, r.end, r.exception_id, r.recurrence_id);
    must(insert->run(), "instance");
    // A stepped statement must be reset before it can be bound again; one prepared insert thus
    // serves every row.
    must(insert->reset(), "reset");
  }
  must(c.exec("COMMIT"), "commit");
  return rows.size();
}

// The peer's half of the benchmark, tied to one connection for the whole run. It holds only a
// reference, so the connection must outlive it; from and to are Unix seconds and bound each
// expansion.
struct PeerSide {
  db::Connection& c;
  time_t from, to;
  std::vector<std::string> puts;  // the recorded PUT bodies

  // The id must exist: front() is taken without looking at the count, so an unknown id is
  // undefined behaviour and not an error.
  std::string text_of(const std::string& id) {
    auto texts = db::query_texts(c, "SELECT ical_data FROM events WHERE id = ?", id);
    must(texts, "text");
    return texts->front();
  }

  // Reads the exception rows afresh on each call, so it has to run after the rows of an edit or
  // split are written; otherwise a new override would have no id to link to.
  void expand_into_rows(icalcomponent* root, const std::string& master_id, const std::string& uid) {
    peer_write_instances(c, master_id, peer_expand(root, from, to, peer_exception_rows(c, uid)));
  }

  // Moves the occurrence of `day` to 14:00-14:30. The text is merged in memory first, then the
  // rows are written in one transaction, and the instances follow in a second one. `k` names the
  // summary and, for a new exception, the row id.
  void edit(const std::string& tag, const std::string& day, int k) {
    const std::string master = "m-" + tag, uid = "u-" + tag, rid = day + "T09:00:00";
    icalcomponent* root = icalparser_parse_string(text_of(master).c_str());
    auto existing = db::query_texts(c, "SELECT id FROM events WHERE calendar_id = 'cal' AND uid = ? AND recurrence_id = ?",
                                    uid, rid);
    must(existing, "existing");
    // Kept without a zone, because it serves both for the comparison below and as the new
    // RECURRENCE-ID, where zoned() supplies the TZID.
    const icaltimetype rid_time = icaltime_from_string(compact(day, "090000").c_str());
    // Matches are collected first and removed afterwards, since removing a component while walking
    // the root would disturb the cursor that the loop runs on.
    std::vector<icalcomponent*> replaced;
    for (icalcomponent* e = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); e != nullptr;
         e = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT))
      if (icalproperty* p = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY);
          p != nullptr && icaltime_compare(icalproperty_get_recurrenceid(p), rid_time) == 0)
        replaced.push_back(e);
    for (icalcomponent* e : replaced) {
      icalcomponent_remove_component(root, e);
      // Removing only detaches the component and hands it back to us, so it must be freed here.
      icalcomponent_free(e);
    }
    icalcomponent* vevent = icalcomponent_new_vevent();
    icalcomponent_add_property(vevent, icalproperty_new_uid(uid.c_str()));
    icalcomponent_add_property(vevent, icalproperty_new_dtstamp(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
    icalcomponent_add_property(vevent, zoned(icalproperty_new_recurrenceid(rid_time)));
    icalcomponent_add_property(vevent, zoned(icalproperty_new_dtstart(icaltime_from_string(compact(day, "140000").c_str()))));
    icalcomponent_add_property(vevent, zoned(icalproperty_new_dtend(icaltime_from_string(compact(day, "143000").c_str()))));
    const std::string summary = "Edit " + std::to_string(k);
    icalcomponent_add_property(vevent, icalproperty_new_summary(summary.c_str()));
    icalcomponent_add_property(vevent, icalproperty_new_sequence(1));
    icalcomponent_add_property(vevent, icalproperty_new_status(ICAL_STATUS_CONFIRMED));
    // The root owns the new VEVENT from here on, and it is released with the root at the end.
    icalcomponent_add_component(root, vevent);
    const std::string merged = serialised(root);

    const std::string now = utc_text(::time(nullptr));
    must(c.exec("BEGIN IMMEDIATE"), "begin");
    std::string id;
    // In the 60 series, even k fall on a seeded exception (day 3 * 2 = 6) and take the UPDATE,
    // while odd k (day 3) insert a row, 10 of each per round. In the 300 series all 20 days
    // already have an exception, so only the UPDATE runs.
    if (!existing->empty()) {
      id = existing->front();
      must(db::execute(c, "UPDATE events SET summary = ?, dtstart = ?, dtend = ?, sequence = 1, ical_data = ?, dirty = 1, "
                          "updated_at = ? WHERE id = ?",
                       summary, day + "T14:00:00", day + "T14:30:00", merged, now, id),
           "exception");
    } else {
      id = "p-" + tag + "-" + std::to_string(k);
      must(db::execute(c, "INSERT INTO events (id, calendar_id, account_id, uid, url, summary, dtstart, dtend, status, "
                          "ical_data, event_timezone, sequence, recurrence_id, original_event_id, dirty, created_at, "
                          "updated_at) VALUES (?, 'cal', 'acc', ?, ?, ?, ?, ?, 'CONFIRMED', ?, ?, 1, ?, ?, 1, ?, ?)",
                       id, uid, "/dav/u/work/" + uid + ".ics", summary, day + "T14:00:00", day + "T14:30:00", merged,
                       std::string(kZone), rid, master, now, now),
           "exception");
    }
    // The resource has one text, so the master and all other exceptions must carry the merged one
    // too. The row written above already has it and is left out.
    must(db::execute(c, "UPDATE events SET ical_data = ? WHERE calendar_id = 'cal' AND uid = ? AND id != ?", merged, uid, id),
         "copy");
    // Clears the etag but keeps the last one seen. The first edit moves "e0" to last_known_etag
    // and sets etag to NULL; on the second, COALESCE(NULL, "e0") keeps "e0" instead of wiping it.
    must(db::execute(c, "UPDATE events SET etag = NULL, last_known_etag = COALESCE(etag, last_known_etag), updated_at = ? "
                        "WHERE id = ?",
                     now, master),
         "unstamp");
    must(c.exec("COMMIT"), "commit");
    expand_into_rows(root, master, uid);
    icalcomponent_free(root);
    puts.push_back(merged);
  }

  // Ends the old series, drops its exceptions from the split on, and inserts a new series under a
  // fresh UID. Both texts are finished before the transaction begins, and both sets of instances
  // are written after it commits.
  void split(const std::string& tag, std::mt19937_64& random) {
    const std::string master = "m-" + tag, uid = "u-" + tag;
    const time_t split_at = 1805011200;  // 2027-03-15T08:00:00Z
    icalcomponent* root = icalparser_parse_string(text_of(master).c_str());
    icalcomponent* head = master_of(root);
    icalproperty* rule = icalcomponent_get_first_property(head, ICAL_RRULE_PROPERTY);
    // The rule is copied before it is shortened, because the new series carries it on unchanged.
    // That works since the rule ends by date: UNTIL gives the same last day whatever the start,
    // which a COUNT would not.
    const icalrecurrencetype carried = icalproperty_get_rrule(rule);
    icalrecurrencetype shortened = carried;
    // A rule may hold COUNT or UNTIL but not both, so the count is cleared before the end is set.
    // UNTIL is inclusive; one second less keeps an occurrence that starts exactly at split_at out
    // of the old half.
    shortened.count = 0;
    shortened.until = icaltime_from_timet_with_zone(split_at - 1, 0, icaltimezone_get_utc_timezone());
    icalproperty_set_rrule(rule, shortened);
    icalproperty_set_sequence(icalcomponent_get_first_property(head, ICAL_SEQUENCE_PROPERTY), 1);
    // Overrides from the split on would name occurrences that the shortened rule no longer has.
    // Their components are collected for removal from the text, and their wall times as the key to
    // delete their rows. Of the 60 seeded exceptions, 17 go (days 258 to 354).
    std::vector<icalcomponent*> later;
    std::vector<std::string> later_walls;
    for (icalcomponent* e = icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT); e != nullptr;
         e = icalcomponent_get_next_component(root, ICAL_VEVENT_COMPONENT))
      if (icalproperty* p = icalcomponent_get_first_property(e, ICAL_RECURRENCEID_PROPERTY)) {
        icaltimetype rid = berlin_time(icaltime_as_ical_string(icalproperty_get_recurrenceid(p)));
        if (icaltime_as_timet_with_zone(rid, berlin()) >= split_at) {
          later.push_back(e);
          later_walls.push_back(wall_text(rid));
        }
      }
    for (icalcomponent* e : later) {
      icalcomponent_remove_component(root, e);
      icalcomponent_free(e);
    }
    // Serialised after the rule is shortened and the overrides are removed, but before the
    // expansion touches the tree. This one string goes into the master, the exceptions that
    // remain, and the PUT.
    const std::string existing_text = serialised(root);

    // The generator has a fixed seed, so repeated runs of the same build produce the same UIDs.
    // The row id is derived from the UID as "n-" plus the UID.
    const std::string new_uid = fmt::format("{:016x}-{:016x}", random(), random());
    icalcomponent* fresh_root = icalcomponent_new_vcalendar();
    icalcomponent_add_property(fresh_root, icalproperty_new_version("2.0"));
    icalcomponent_add_property(fresh_root, icalproperty_new_prodid("-//bench//EN"));
    icalcomponent* fresh = icalcomponent_new_vevent();
    icalcomponent_add_property(fresh, icalproperty_new_uid(new_uid.c_str()));
    icalcomponent_add_property(fresh, icalproperty_new_dtstamp(icaltime_current_time_with_zone(icaltimezone_get_utc_timezone())));
    icalcomponent_add_property(fresh, zoned(icalproperty_new_dtstart(icaltime_from_string("20270315T090000"))));
    icalcomponent_add_property(fresh, zoned(icalproperty_new_dtend(icaltime_from_string("20270315T093000"))));
    icalcomponent_add_property(fresh, icalproperty_new_rrule(carried));
    icalcomponent_add_property(fresh, icalproperty_new_summary("Standup v2"));
    icalcomponent_add_property(fresh, icalproperty_new_sequence(0));
    icalcomponent_add_property(fresh, icalproperty_new_status(ICAL_STATUS_CONFIRMED));
    icalcomponent_add_component(fresh_root, fresh);
    const std::string new_text = serialised(fresh_root);
    char* shortened_text = icalrecurrencetype_as_string_r(&shortened);
    // libical takes a non-const pointer although it only reads the rule, hence the cast. Both
    // strings are ours to free.
    char* carried_text = icalrecurrencetype_as_string_r(const_cast<icalrecurrencetype*>(&carried));
    const std::string shortened_rule(shortened_text), carried_rule(carried_text);
    free(shortened_text);
    free(carried_text);

    const std::string now = utc_text(::time(nullptr)), new_id = "n-" + new_uid;
    must(c.exec("BEGIN IMMEDIATE"), "begin");
    must(db::execute(c, "UPDATE events SET rrule = ?, ical_data = ?, sequence = 1, etag = NULL, last_known_etag = "
                        "COALESCE(etag, last_known_etag), dirty = 1, updated_at = ? WHERE id = ?",
                     shortened_rule, existing_text, now, master),
         "existing");
    // Each dropped exception is deleted by uid and wall text. The copy that follows therefore
    // rewrites only the exceptions that stay with the old half.
    for (const auto& wall : later_walls)
      must(db::execute(c, "DELETE FROM events WHERE calendar_id = 'cal' AND uid = ? AND recurrence_id = ?", uid, wall),
           "later");
    must(db::execute(c, "UPDATE events SET ical_data = ? WHERE calendar_id = 'cal' AND uid = ? AND id != ?", existing_text,
                     uid, master),
         "copy");
    must(db::execute(c, "INSERT INTO events (id, calendar_id, account_id, uid, url, summary, dtstart, dtend, rrule, status, "
                        "ical_data, event_timezone, sequence, dirty, created_at, updated_at) VALUES (?, 'cal', 'acc', ?, "
                        "?, 'Standup v2', '2027-03-15T09:00:00', '2027-03-15T09:30:00', ?, 'CONFIRMED', ?, ?, 0, 1, ?, ?)",
                     new_id, new_uid, "/dav/u/work/" + new_uid + ".ics", carried_rule, new_text, std::string(kZone), now,
                     now),
         "new");
    must(c.exec("COMMIT"), "commit");
    expand_into_rows(root, master, uid);
    // The new series starts with no exceptions, so there is no list of rows to link.
    peer_write_instances(c, new_id, peer_expand(fresh_root, from, to, {}));
    icalcomponent_free(root);
    icalcomponent_free(fresh_root);
    // Two bodies per split, one for each half, to match the two PUTs that main demands from our
    // side for every split.
    puts.push_back(existing_text);
    puts.push_back(new_text);
  }
};

// ---- Ours: the commands against a connection that records their PUTs. ----

struct Recorder {
  std::atomic<int> puts{0};
};

// Builds a transport that never opens a connection. The recorder is shared with the closure, so it
// lives as long as the transport does.
std::shared_ptr<caldav::client::DavTransport> recording_transport(std::shared_ptr<Recorder> recorder) {
  auto connection = std::make_shared<caldav::client::DavConnection>();
  connection->send = [recorder](platform::http::Request request)
      -> asio::awaitable<std::expected<platform::http::Response, platform::http::TransportError>> {
    // fetch_add returns the count before this request, so the first PUT is answered with "put-0",
    // the next with "put-1", and no two PUTs share an ETag. Other methods add 0 and are not
    // counted, but they get the same 201.
    const int n = recorder->puts.fetch_add(request.method == "PUT" ? 1 : 0);
    co_return platform::http::Response::canned(201, {{"ETag", "\"put-" + std::to_string(n) + "\""}}, "");
  };
  auto transport = std::make_shared<caldav::client::DavTransport>();
  transport->requests = connection;
  return transport;
}

// Polls until the push queue reports no live keys. Without it the timer could stop, and the PUTs
// be counted, while some were still outstanding. There is no time limit, so a push that never
// finishes hangs the run.
void wait_for_pushes() {
  while (caldav::push_queue::testing::live_keys() != 0) std::this_thread::sleep_for(50us);
}

// Creates the directory, opens an encrypted pool in it and runs the migrations, so that both
// stores have the same schema. `ours` only chooses the key, and any failure throws.
db::pool::PoolHandle open_store(const fs::path& dir, bool ours) {
  fs::create_directories(dir);
  auto pool = db::pool::create_pool(dir, db::encryption::DbKey(std::string(64, ours ? 'a' : 'b')));
  if (!pool) throw std::runtime_error(pool.error().text());
  if (auto migrated = block(db::migrations::run_migrations(*pool)); !migrated)
    throw std::runtime_error(migrated.error().text());
  return *pool;
}

// Gives an empty string for no items, so an event without instances is expected to match an empty
// line.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// Every given event's instance rows against recurring_ical_events' expansion of the text it stored.
void check_instances(db::pool::PoolHandle pool, const std::vector<std::string>& event_ids,
                     const std::pair<std::string, std::string>& window, const fs::path& dir) {
  // Holds one line of begin times per event, in the order of event_ids; the files are written in
  // that order too, and the script's output is matched to them by position.
  std::vector<std::string> expected_lines, files;
  {
    auto conn = block(pool->acquire());
    must(conn, "acquire");
    for (std::size_t i = 0; i < event_ids.size(); ++i) {
      auto text = db::query_texts(conn->get(), "SELECT ical_data FROM events WHERE id = ?", event_ids[i]);
      must(text, "text");
      const auto file = dir / ("check-" + std::to_string(i) + ".ics");
      // Binary mode keeps the CRLF line ends as stored. The stream is a temporary, so the file is
      // closed at the end of this statement and is complete before the script reads it.
      std::ofstream(file, std::ios::binary) << text->front();
      files.push_back(file.string());
      // Only begin times are compared, so a wrong end or exception id would not show here. The
      // text order of the rows has to agree with the order the script prints.
      auto rows = db::query_texts(conn->get(), "SELECT begin_time FROM instances WHERE event_id = ? ORDER BY begin_time",
                                  event_ids[i]);
      must(rows, "instances");
      expected_lines.push_back(joined(*rows));
    }
  }
  std::string command = std::string("/usr/bin/python3 ") + BRIMLET_INSTANCE_CHECK + " " + window.first + " " + window.second;
  for (const auto& f : files) command += " " + f;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("the instance check did not start");
  std::string output;
  char buffer[65536];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // The pipe has been read to its end by now, so the script cannot be left blocked on a full one.
  // A non-zero status covers both a script error and a missing interpreter or module.
  if (::pclose(pipe) != 0) throw std::runtime_error("the instance check failed (python3-recurring-ical-events installed?)");
  std::size_t at = 0;
  for (std::size_t i = 0; i < event_ids.size(); ++i) {
    // Tolerates a missing last newline: end is then npos, substr stops at the end of the text, and
    // `at` moves there. Lines that are missing altogether read as empty, which differs from any
    // event that has instances.
    const auto end = output.find('\n', at);
    const std::string line = output.substr(at, end - at);
    at = end == std::string::npos ? output.size() : end + 1;
    if (line != expected_lines[i])
      throw std::runtime_error(fmt::format("instances of {} differ from recurring_ical_events:\n ours   {}\n theirs {}",
                                           event_ids[i], expected_lines[i], line));
  }
}

// Gives our store its starting instances through the program's own expansion, so that the timed
// commands begin with rows already in place, as the peer does.
void ours_expand(db::pool::PoolHandle pool, const std::string& id, const std::pair<std::string, std::string>& window) {
  auto row = block(calendar::storage::get_event(pool, id));
  if (!row || !*row) throw std::runtime_error("no row " + id);
  auto expanded = block(calendar::recurrence::expand_event_instances(pool, std::move(**row), window.first, window.second));
  if (!expanded) throw std::runtime_error(expanded.error());
}

// Both stores get the account and calendar that the event rows refer to. Only ours, which runs the
// real commands, also gets the server settings and a stored password.
void seed_accounts(db::pool::PoolHandle pool, bool ours) {
  {
    auto conn = block(pool->acquire());
    must(conn, "acquire");
    auto& c = conn->get();
    must(c.exec("INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, created_at, updated_at) "
                "VALUES ('acc', 'u@example.org', 'U', 'imap', 'password', 1, 'x', 'x')"),
         "account");
    must(c.exec("INSERT INTO calendars (id, account_id, name, url, calendar_type, is_sync, created_at, updated_at) "
                "VALUES ('cal', 'acc', 'Work', '/dav/u/work', 'event', 1, 'x', 'x')"),
         "calendar");
    // Returns from the whole function, so the credential below is skipped for the peer as well.
    if (!ours) return;
    must(c.exec("INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
                "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 'x', 'x')"),
         "server");
    must(c.exec("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('c', "
                "'u@example.org', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":\"127.0.0.1\",\"ServerPort\":"
                "8443}}', 'x')"),
         "app config");
  }
  // Runs after the block above has let go of its connection, because this call is given the pool
  // and not that connection.
  auto stored = block(account::credential::store_password_db(pool, "acc", "imap", "bench-password"));
  if (!stored) throw std::runtime_error("credential");
}

// Must stay in step with PeerSide::edit: same summary, same 14:00-14:30 and same slot, or the two
// sides would be timed on different work. recurrence_id is the original 09:00 start even where the
// occurrence has already been moved to 11:00.
calendar::requests::UpdateEventExceptionRequest edit_request(const std::string& master, const std::string& day, int k) {
  calendar::requests::UpdateEventExceptionRequest r;
  r.event_id = master;
  r.recurrence_id = day + "T09:00:00";
  r.recurrence_id_tzid = kZone;
  r.summary = "Edit " + std::to_string(k);
  r.dtstart = day + "T14:00:00";
  r.dtend = day + "T14:30:00";
  r.all_day = false;
  return r;
}

// split_at is an instant in UTC, while dtstart and dtend are wall times: 08:00Z and 09:00 name the
// same moment in Berlin on that day. No rule is set in the request.
calendar::requests::SplitRecurringEventRequest split_request(const std::string& master) {
  calendar::requests::SplitRecurringEventRequest r;
  r.event_id = master;
  r.split_at = kSplitAt;
  r.summary = "Standup v2";
  r.dtstart = "2027-03-15T09:00:00";
  r.dtend = "2027-03-15T09:30:00";
  r.all_day = false;
  return r;
}

// The occurrence the k-th edit of a round changes: every other one already an exception in the 60 series.
std::string edit_day(int k) { return day_after_july(3 * k); }

// The store's clock from `text` on, running as the system's does.
void start_clock_at(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &y, &mo, &d, &h, &mi, &sec) != 6)
    throw std::runtime_error("--now takes %Y-%m-%dT%H:%M:%SZ, not " + text);
  const sys_days day{year{y} / month{static_cast<unsigned>(mo)} / static_cast<unsigned>(d)};
  const auto start = day + hours{h} + minutes{mi} + seconds{sec};
  const auto began = steady_clock::now();
  // Adds the steady time elapsed to the given start: with --now=2026-07-01T00:00:00Z the clock
  // reads 00:00:03 three seconds later, and an adjustment of the system clock does not move it.
  // The peer's updated_at still comes from the system clock.
  calendar::storage::set_clock([start, began] { return sys_time<nanoseconds>{start} + (steady_clock::now() - began); });
  std::printf("store clock from %s\n", text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // Optional arguments: the exception counts to run (default 60 and 300), and "--now=%Y-%m-%dT%H:%M:%SZ", the time
  // the store's clock starts from (the coverage window, and so which exceptions lie at its edges, follow it).
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--now=")) {
      // Handled while the arguments are read, before the coverage window is worked out below, so
      // that the window follows the chosen time.
      start_clock_at(arg.substr(6));
      continue;
    }
    counts.push_back(std::stoi(arg));
  }
  if (counts.empty()) counts = {60, 300};
  // Has to come before open_store, whose migrations are the first coroutine that block() runs.
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  account::credential::testing::reset_key_for_tests(std::string("bench-series-machine"));
  auto recorder = std::make_shared<Recorder>();
  calendar::sync::set_transport_for_tests(recording_transport(recorder));
  // The process id keeps runs at the same time apart, and the remove_all below clears what an
  // earlier run with the same id may have left.
  const auto dir = fs::temp_directory_path() / ("brimlet-bench-series-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto ours = open_store(dir / "ours", true);
  auto peer = open_store(dir / "peer", false);
  seed_accounts(ours, true);
  seed_accounts(peer, false);
  // Worked out once and shared by our seeding, the peer's expansion and the check. A window taken
  // anew in each place could differ at its edges and make equal results look different.
  const auto range = calendar::coverage::expansion_range_for("acc");
  const auto window = range.to_ical();
  // The peer keeps this one connection for the whole run, while our side acquires from its pool as
  // it goes.
  auto peer_conn = block(peer->acquire());
  must(peer_conn, "acquire");
  PeerSide side{peer_conn->get(), static_cast<time_t>(range.start.time_since_epoch().count()),
                static_cast<time_t>(range.end.time_since_epoch().count()), {}};
  std::mt19937_64 random(7);

  struct Figures {
    int exceptions, rounds;
    double edit_ours, edit_peer, split_ours, split_peer;
    std::size_t instances;
  };
  std::vector<Figures> figures;
  for (const int exceptions : counts) {
    const SeriesShape shape{exceptions};
    std::vector<double> edit_ours, edit_peer, split_ours, split_peer;
    std::size_t instances = 0;
    // Seeds one series in both stores and expands it on each side, all outside the timed sections.
    // The inner block gives up our connection before ours_expand asks the pool for one.
    auto seed_both = [&](const std::string& tag) {
      {
        auto conn = block(ours->acquire());
        must(conn, "acquire");
        seed_series(conn->get(), tag, shape);
      }
      ours_expand(ours, "m-" + tag, window);
      seed_series(side.c, tag, shape);
      icalcomponent* root = icalparser_parse_string(side.text_of("m-" + tag).c_str());
      side.expand_into_rows(root, "m-" + tag, "u-" + tag);
      icalcomponent_free(root);
    };
    const int rounds = exceptions >= 300 ? 3 : kRounds;
    for (int round = 0; round < rounds; ++round) {
      // Each round works on a new series, so every round starts from the same shape. Earlier
      // series stay in the stores, which grow alike on both sides.
      const std::string tag = fmt::format("e{}-{}", exceptions, round);
      seed_both(tag);
      const int puts_before = recorder->puts.load();
      const auto a = steady_clock::now();
      for (int k = 0; k < kEditsPerRound; ++k) {
        auto edited = block(commands::calendar::update_event_exception(ours, std::nullopt, "acc",
                                                                       edit_request("m-" + tag, edit_day(k), k)));
        if (!edited) throw std::runtime_error("edit: " + edited.error().message + " " + edited.error().detail.value_or(""));
      }
      // Inside the timed span, so our figure includes the pushes and not just the commands'
      // return.
      wait_for_pushes();
      const auto b = steady_clock::now();
      for (int k = 0; k < kEditsPerRound; ++k) side.edit(tag, edit_day(k), k);
      const auto c = steady_clock::now();
      // Demands exactly one PUT per edit. Pushes of the same resource that were folded together,
      // or sent twice, would make the comparison uneven, so either ends the run.
      if (recorder->puts.load() - puts_before != kEditsPerRound) throw std::runtime_error("an edit's PUT is missing");
      edit_ours.push_back(duration<double>(b - a).count());
      edit_peer.push_back(duration<double>(c - b).count());
      // The check comes after both timers have stopped, so neither the Python process nor the file
      // writing counts towards a figure.
      check_instances(ours, {"m-" + tag}, window, dir);
      {
        auto conn = block(ours->acquire());
        must(conn, "acquire");
        auto n = db::query_texts(conn->get(), "SELECT COUNT(*) FROM instances WHERE event_id = ?", "m-" + tag);
        must(n, "count");
        // Overwritten in each round, so the figure printed is that of the last round, counted
        // after its edits.
        instances = std::stoul(n->front());
      }

      // Each split needs a series of its own, since a series already ended at that point cannot be
      // split there again. All eight are seeded before the clock starts.
      std::vector<std::string> tags;
      for (int i = 0; i < kSplitsPerRound; ++i) {
        tags.push_back(fmt::format("s{}-{}-{}", exceptions, round, i));
        seed_both(tags.back());
      }
      const int split_puts_before = recorder->puts.load();
      std::vector<std::string> halves;
      const auto d = steady_clock::now();
      for (const auto& t : tags) {
        auto split = block(commands::calendar::split_recurring_event(ours, std::nullopt, "acc", split_request("m-" + t)));
        if (!split) throw std::runtime_error("split: " + split.error().message + " " + split.error().detail.value_or(""));
        halves.push_back("m-" + t);
        // The command returns the id of the new series. Both halves are checked, which makes 16
        // events and 16 files per round.
        halves.push_back(*split);
      }
      wait_for_pushes();
      const auto e = steady_clock::now();
      for (const auto& t : tags) side.split(t, random);
      const auto f = steady_clock::now();
      if (recorder->puts.load() - split_puts_before != 2 * kSplitsPerRound)
        throw std::runtime_error("a split's PUT is missing");
      split_ours.push_back(duration<double>(e - d).count());
      split_peer.push_back(duration<double>(f - e).count());
      check_instances(ours, halves, window, dir);
    }
    // Turns seconds per round into a rate: a median of 0.5 s for 20 edits gives 40 edits/s. The
    // rounds take turns between the sides, but each median is taken on its own.
    figures.push_back({exceptions, rounds, kEditsPerRound / median(edit_ours), kEditsPerRound / median(edit_peer),
                       kSplitsPerRound / median(split_ours), kSplitsPerRound / median(split_peer), instances});
  }
  for (const auto& f : figures)
    std::printf("daily series over two years (%zu instances in the window), %d exceptions: exception edits %.1f/s ours, "
                "%.1f/s libical + bare statements; splits %.1f/s ours, %.1f/s peer (medians of %d rounds of %d edits "
                "and %d splits, PUTs recorded; every round's instances matched recurring_ical_events)\n",
                f.instances, f.exceptions, f.edit_ours, f.edit_peer, f.split_ours, f.split_peer, f.rounds,
                kEditsPerRound, kSplitsPerRound);
  for (const auto& f : figures) {
    // The 60 series keeps the plain name, exception_edit_per_s, and other counts add theirs, as in
    // exception_edit_300_per_s. A ratio above 1 means that our side did more per second.
    const std::string suffix = f.exceptions == 60 ? "" : "_" + std::to_string(f.exceptions);
    std::printf("RESULT exception_edit%s_per_s ours=%.2f peer=%.2f ratio=%.3f unit=edits/s\n", suffix.c_str(),
                f.edit_ours, f.edit_peer, f.edit_ours / f.edit_peer);
    std::printf("RESULT split%s_per_s ours=%.2f peer=%.2f ratio=%.3f unit=splits/s\n", suffix.c_str(), f.split_ours,
                f.split_peer, f.split_ours / f.split_peer);
  }
  // Lets go of the peer's connection before its files are deleted. `side` still refers to it and
  // must not be used from here on.
  peer_conn = {};
  calendar::sync::set_transport_for_tests(nullptr);
  // Reached only when every check has passed; after an uncaught error the directory stays, with
  // the stores and any check-*.ics files written so far.
  fs::remove_all(dir);
  return 0;
}
