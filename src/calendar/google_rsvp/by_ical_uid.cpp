#include "calendar/google_rsvp/by_ical_uid.h"

#include "calendar/google_rsvp/commit_local.h"
#include "calendar/google_sync/push.h"
#include "calendar/storage/folders.h"
#include "db/sqlite.h"
#include "gmail/calendar/map.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::calendar::google_rsvp {
namespace {

constexpr std::string_view kUidLog = "brimlet_desktop_lib::calendar::google_rsvp";
using gmail::GmailError;
using gmail::calendar::models::GEvent;

struct LocalGoogleRow {
  std::string id;
};

asio::awaitable<std::expected<std::optional<LocalGoogleRow>, std::string>> row_of_google_event(
    db::pool::PoolHandle pool, std::string calendar_id, std::string google_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT id, rrule FROM events WHERE calendar_id = ? AND url = ? AND deleted = 0 LIMIT 1");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(calendar_id, google_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<LocalGoogleRow>();
  co_return std::optional<LocalGoogleRow>(LocalGoogleRow{stmt->column_text(0)});
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(\"" + *value + "\")" : std::string("None");
}

}  // namespace

std::vector<Candidate> invitation_candidates(const std::vector<models::Calendar>& calendars) {
  std::vector<Candidate> out;
  for (const auto& c : calendars) {
    if (!models::supports_component(models::ComponentKind::event, c.calendar_type)) continue;
    if (models::is_read_only_access_level(c.access_level) && !c.is_default) continue;
    out.emplace_back(c.id, c.url);
  }
  return out;
}

ListingChoice choose_listed_target(const std::vector<GEvent>& items, const std::optional<std::string>& recurrence_id) {
  ListingChoice choice;
  const GEvent* series = nullptr;
  for (const auto& item : items) {
    if (!item.recurring_event_id) {
      series = &item;
      break;
    }
  }
  if (!recurrence_id) {
    if (series) choice.target = series->id;
    else if (!items.empty()) choice.target = items.front().id;
    return choice;
  }
  std::optional<std::string> zone;
  if (series) {
    choice.series_id = series->id;
    if (series->start) zone = series->start->time_zone;
    choice.series_zone = zone;
  }
  for (const auto& item : items) {
    if (!item.recurring_event_id) continue;
    if (gmail::calendar::map::instance_matches_recurrence_id(item.original_start_time, *recurrence_id, zone)) {
      choice.target = item.id;
      break;
    }
  }
  return choice;
}

asio::awaitable<std::expected<UidOutcome, GmailError>> send_by_ical_uid(
    const GoogleCalendarClient& client, std::vector<Candidate> candidates, std::string uid,
    std::optional<std::string> recurrence_id, std::string own_address, std::string response_status,
    std::optional<std::string> comment) {
  for (const auto& candidate : candidates) {
    const std::string& google_id = candidate.second;
    auto list = [&]() { return client.list_events_by_ical_uid(google_id, uid); };
    gmail::retry::RateRetry how;
    how.tag = "GCal";
    how.label = "events.list(iCalUID)";
    auto listed = co_await gmail::retry::retry_rate_limited_with(std::move(how), list);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    if (listed->items.empty()) continue;
    ListingChoice choice = choose_listed_target(listed->items, recurrence_id);
    if (!choice.target && recurrence_id && choice.series_id) {
      auto found = co_await google_sync::resolve_exception_instance_id(client, google_id, *choice.series_id,
                                                                       *recurrence_id, choice.series_zone);
      if (!found) co_return std::unexpected(std::move(found.error()));
      choice.target = std::move(*found);
    }
    if (!choice.target) continue;
    auto sent = co_await send_response(client, google_id, *choice.target, own_address, response_status, comment);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (auto* refused = std::get_if<RsvpReject>(&*sent)) co_return UidOutcome{*refused};
    co_return UidOutcome{FoundAndAnswered{candidate.first, std::get<GEvent>(std::move(*sent))}};
  }
  co_return UidOutcome{RsvpReject::EventNotFound};
}

asio::awaitable<std::expected<void, error::IpcError>> respond_by_ical_uid(
    db::pool::PoolHandle pool, ClientSource source, RsvpCallbacks callbacks, std::string account_id, std::string uid,
    std::optional<std::string> recurrence_id, caldav::ical::PartstatValue partstat, std::optional<std::string> comment,
    FollowUp follow_up) {
  auto own = co_await account_email(pool, account_id);
  if (!own) co_return std::unexpected(std::move(own.error()));
  auto calendars = co_await storage::list_calendars(pool, account_id);
  if (!calendars) {
    auto keyed = error::split_keyed_message(std::move(calendars.error()));
    co_return std::unexpected(keyed.detail ? error::IpcError::internal_with_detail(keyed.key, *keyed.detail)
                                           : error::IpcError::internal(keyed.key));
  }
  const std::vector<Candidate> candidates = invitation_candidates(*calendars);
  const std::string status = response_status_of(partstat);
  logging::info(kUidLog, "[GCal RSVP] 메일 초대 응답 — iCalUID 검색: account={} uid={} rid={} 후보 캘린더 {}개",
                account_id, uid, debug_optional(recurrence_id), candidates.size());
  CalendarOp<UidOutcome> op = [&](const GoogleCalendarClient& client) {
    return send_by_ical_uid(client, candidates, uid, recurrence_id, *own, status, comment);
  };
  auto sent = co_await with_calendar_client<UidOutcome>(source, "events.patch(rsvp invite)", std::move(op));
  if (!sent) co_return std::unexpected(send_failed(sent.error()));
  if (const auto* refused = std::get_if<RsvpReject>(&*sent)) {
    if (*refused == RsvpReject::EventNotFound)
      logging::warn(kUidLog, "[GCal RSVP] 메일 초대 일정 미발견 — 메일 유지: uid={}", uid);
    co_return std::unexpected(reject_to_ipc(*refused, *own));
  }
  auto& done = std::get<FoundAndAnswered>(*sent);
  const std::string google_id = done.patched.id;
  const bool recurring = !done.patched.recurrence.empty();
  auto row = co_await row_of_google_event(pool, done.calendar_id, google_id);
  if (!row) {
    logging::warn(kUidLog, "[GCal RSVP] 로컬 행 조회 실패 — 로컬 반영 생략: {}", row.error());
  } else if (!*row) {
    logging::info(kUidLog, "[GCal RSVP] 응답한 일정의 로컬 행 없음 — 다음 sync 에서 반영: google_id={}", google_id);
  } else {
    co_await commit_local(pool, (*row)->id, std::move(done.patched), *own);
    if (callbacks.notify) callbacks.notify();
  }
  if (!recurrence_id && recurring && callbacks.kick_sync) callbacks.kick_sync();
  if (!follow_up) co_return std::expected<void, error::IpcError>{};
  auto followed = co_await follow_up();
  co_return followed;
}

}  // namespace brimlet::calendar::google_rsvp
