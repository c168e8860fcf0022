/*
 * Turns a feed's text into the stored events of one calendar. The text is scanned for blocks, the
 * surviving ones are chosen, and an empty choice is sorted into a damaged body, which is refused,
 * or a calendar with no events, which goes on and clears the rows. Then one transaction deletes
 * the calendar's old events, saves the series rows, and saves the overrides under the ids that the
 * first pass collected. An error that ends the work before the commit returns without it, so the
 * old rows stay.
 */
#include "subscription/event_replace.h"

#include <fmt/format.h>

#include <unordered_map>
#include <vector>

#include "ascii/ascii.h"
#include "subscription/vevent_stream.h"
#include "calendar/storage/events.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::subscription::event_replace {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::subscription::event_replace";

// Builds the row from a parsed event. The recurrence id, the parent id and the end time zone are
// absent here: the first two go to the save call as separate arguments, the last to
// set_event_end_timezone_on_tx.
calendar::storage::EventValues replace_values(const caldav::ical::ParsedEvent& e, const std::string& calendar_id,
                                              const std::string& account_id) {
  calendar::storage::EventValues v;
  v.calendar_id = calendar_id;
  v.account_id = account_id;
  v.uid = e.uid;
  v.dtstart = e.dtstart;
  v.summary = e.summary;
  v.description = e.description;
  v.location = e.location;
  v.dtend = e.dtend;
  v.rrule = e.rrule;
  v.status = e.status;
  v.duration = e.duration;
  v.event_timezone = e.event_timezone;
  v.exdate = e.exdate;
  v.rdate = e.rdate;
  v.organizer = e.organizer;
  v.organizer_cn = e.organizer_cn;
  v.color = e.color;
  v.transp = e.transp;
  v.classification = e.classification;
  v.attendees_json = calendar::storage::attendees_to_json(e.attendees);
  if (e.ni_author) {
    v.ni_author_email = e.ni_author->email;
    v.ni_author_cn = e.ni_author->cn;
  }
  v.all_day = e.all_day;
  // The end time zone update matches rows with dirty = 0, so a true here would make it skip the
  // row just saved.
  v.dirty = false;
  v.sequence = e.sequence.value_or(0);
  return v;
}

std::string head_512(std::string_view text) {
  // Whole UTF-8 characters only.
  std::size_t count = 0, i = 0;
  while (i < text.size() && count < 512) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's width: 0x41 is one byte, 0xec (Hangul) three, 0xf0 four.
    // 512 characters of Hangul are thus 1,536 bytes. A character cut off at the end can push i
    // past the text, hence the clamp below.
    i += c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    ++count;
  }
  return std::string(text.substr(0, std::min(i, text.size())));
}

error::IpcError replace_db_error(const db::DbError& e) { return error::IpcError::from_database_failure(e.text()); }

}  // namespace

std::size_t count_begin_lines(std::string_view text, std::string_view component) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::string_view line =
        ascii::trim(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    const std::size_t colon = line.find(':');
    // The colon must follow the five letters directly, so "BEGIN: vevent" counts for VEVENT while
    // "BEGIN;X=1:VEVENT" does not.
    if (colon == 5 && ascii::ieq(line.substr(0, 5), "BEGIN") &&
        ascii::ieq(ascii::trim(line.substr(6)), component)) {
      ++count;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return count;
}

// A failure here is logged and not returned, so the caller goes on and can still commit the event
// without its end time zone.
void set_event_end_timezone_on_tx(db::Connection& conn, const std::string& event_id,
                                  const std::optional<std::string>& timezone) {
  auto done = db::execute(conn, db::Cached{"UPDATE events SET event_end_timezone = ? WHERE id = ? AND dirty = 0"},
                          timezone, event_id);
  if (!done) {
    logging::warn(kTarget, "[subscription/replace_events] event_end_timezone 저장 실패 event_id={}: {}", event_id,
                  done.error().text());
  }
}

// ics_text is a view and is read again after the wait for the transaction, so the caller must keep
// the text alive until this coroutine finishes.
asio::awaitable<std::expected<ReplaceCounts, error::IpcError>> replace_calendar_events_atomic(
    db::pool::PoolHandle pool, std::string calendar_id, std::string account_id, std::string_view ics_text) {
  // Read one block at a time, twice: once for which blocks survive (only their keys stay), once inside the
  // transaction to store each. A feed of 50,000 events never lives as 50,000 records or one component tree.
  std::string structure_error;
  const auto layout = vevent_stream::scan(ics_text, structure_error);
  const std::size_t vevents = count_begin_lines(ics_text, "VEVENT");
  std::vector<vevent_stream::Kept> kept;
  if (layout) kept = vevent_stream::pick_blocks(ics_text, *layout);
  // With BEGIN:VEVENT lines present the body counts as damaged. With none, a readable layout and a
  // VCALENDAR line mean an emptied calendar: detail stays unset and the delete below runs with
  // nothing to insert. Other text is refused.
  if (kept.empty()) {
    std::optional<std::string> detail;
    if (vevents > 0) {
      detail = fmt::format("VEVENT 블록 {}건 중 0건 파싱 — 본문 손상 의심", vevents);
    } else if (layout && count_begin_lines(ics_text, "VCALENDAR") > 0) {
      logging::info(kTarget,
                    "[subscription/replace_events] cal_id={} VCALENDAR 는 정상이나 VEVENT 0건 — 서버가 비운 캘린더로 "
                    "보고 로컬도 비운다",
                    calendar_id);
    } else {
      detail = "BEGIN:VCALENDAR 부재 — iCal 본문이 아님";
    }
    if (detail) {
      logging::error(kTarget, "[subscription/replace_events] cal_id={} ICS 파싱 실패 ({}) — 기존 events 보존. 본문 head:\n{}",
                     calendar_id, *detail, head_512(ics_text));
      co_return std::unexpected(error::IpcError::internal_with_detail("error.calendar.ical_parse_failed", *detail));
    }
  }
  // Ten BEGIN:VEVENT lines with eight kept blocks give this warning, and the replacement still
  // goes ahead with the eight.
  if (kept.size() < vevents) {
    logging::warn(kTarget, "[subscription/classify_ics] VEVENT 블록 {}건 중 {}건만 파싱됨 (dedup 또는 DTSTART 부재)", vevents,
                  kept.size());
  }
  std::size_t main_total = 0;
  for (const auto& k : kept) main_total += k.exception ? 0 : 1;
  const std::size_t exception_total = kept.size() - main_total;
  logging::info(kTarget, "[subscription/replace_events] cal_id={} parsed total={} main={} exception={}", calendar_id,
                kept.size(), main_total, exception_total);

  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(replace_db_error(tx.error()));
  auto& conn = tx->conn();
  auto deleted = db::execute(conn, "DELETE FROM events WHERE calendar_id = ?", calendar_id);
  if (!deleted) co_return std::unexpected(replace_db_error(deleted.error()));
  ReplaceCounts counts;
  // Mains first, so each override finds its series' row by UID; an override whose series is not in the feed is
  // not stored.
  std::unordered_map<std::string, std::string> main_id_by_uid;
  main_id_by_uid.reserve(main_total);
  for (int exceptions_pass = 0; exceptions_pass < 2; ++exceptions_pass) {
    for (const auto& k : kept) {
      if (k.exception != (exceptions_pass == 1)) continue;
      std::optional<std::string> parent;
      if (k.exception) {
        auto found = main_id_by_uid.find(k.uid);
        // The skipped override is still part of exception_total, so the final log can read
        // saved_exception=2/3 without an error.
        if (found == main_id_by_uid.end()) continue;
        parent = found->second;
      }
      // layout holds a value here: kept gets entries only when the scan succeeded.
      const auto e = vevent_stream::read_block(ics_text, layout->vevents[k.block], layout->timezones);
      if (!e) continue;  // read the same way a moment ago; cannot differ
      auto saved = calendar::storage::save_event_with_recurrence_on_conn(
          conn, replace_values(*e, calendar_id, account_id), e->recurrence_id, parent);
      if (!saved) {
        logging::error(kTarget,
                       "[subscription/replace_events] save_event 실패 uid={} recurrence_id={} dtstart={} all_day={}: {} "
                       "— 트랜잭션 rollback (기존 events 보존)",
                       e->uid, e->recurrence_id.value_or(""), e->dtstart, e->all_day, saved.error());
        co_return std::unexpected(error::IpcError::database_with_detail("error.calendar.save_failed", saved.error()));
      }
      set_event_end_timezone_on_tx(conn, *saved, e->event_end_timezone);
      if (k.exception) {
        ++counts.exceptions;
      } else {
        ++counts.main;
        // emplace keeps the first id stored for a UID, so a second main with the same UID would
        // not take over its overrides.
        main_id_by_uid.emplace(k.uid, *saved);
      }
    }
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(replace_db_error(committed.error()));
  logging::info(kTarget, "[subscription/replace_events] commit 완료 saved_main={}/{} saved_exception={}/{}",
                counts.main, main_total, counts.exceptions, exception_total);
  co_return counts;
}

}  // namespace brimlet::subscription::event_replace
