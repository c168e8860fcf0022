#include "calendar/google_rsvp/respond_event.h"

#include "ascii/ascii.h"
#include "calendar/coverage.h"
#include "calendar/exceptions.h"
#include "calendar/google_rsvp/commit_local.h"
#include "calendar/google_rsvp/send_response.h"
#include "calendar/google_sync/event_pull.h"
#include "calendar/google_sync/push.h"
#include "calendar/recurrence/instances.h"
#include "calendar/storage/events.h"
#include "db/sqlite.h"
#include "gmail/calendar/map.h"
#include "logging/log.h"

namespace brimlet::calendar::google_rsvp {
namespace {

constexpr std::string_view kRespondLog = "brimlet_desktop_lib::calendar::google_rsvp";
using gmail::GmailError;
using gmail::calendar::models::GEvent;
using Answer = std::expected<RsvpAnswer, error::IpcError>;

// The row is not there: the page's id names nothing.
error::IpcError event_not_found(std::string detail) {
  return error::IpcError::not_found_with_detail("error.calendar.event_not_found", std::move(detail));
}

// The read itself failed: whether the row is there is not known, so it is not answered as missing.
error::IpcError event_read_failed(std::string detail) {
  return error::IpcError::database_with_detail("error.database.query_failed", std::move(detail));
}

error::IpcError internal_keyed(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  if (keyed.detail) return error::IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail));
  return error::IpcError::internal(std::move(keyed.key));
}

asio::awaitable<std::expected<models::Event, error::IpcError>> read_row(db::pool::PoolHandle pool, std::string id) {
  auto read = co_await storage::get_event(std::move(pool), id);
  if (!read) co_return std::unexpected(event_read_failed(std::move(read.error())));
  if (!*read) co_return std::unexpected(event_not_found("no event row with id " + id));
  co_return std::move(**read);
}

asio::awaitable<std::expected<std::optional<std::string>, std::string>> master_id_of(db::pool::PoolHandle pool,
                                                                                    std::string calendar_id,
                                                                                    std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT id FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NULL AND deleted = 0 LIMIT 1");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(calendar_id, uid);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<std::string>();
  co_return std::optional<std::string>(stmt->column_text(0));
}

// The outcome of the send as the command's answer; the patched event on success.
std::expected<GEvent, error::IpcError> settle(std::expected<SendOutcome, GmailError> sent, const std::string& own) {
  if (!sent) return std::unexpected(send_failed(sent.error()));
  if (const auto* refused = std::get_if<RsvpReject>(&*sent)) return std::unexpected(reject_to_ipc(*refused, own));
  return std::get<GEvent>(std::move(*sent));
}

asio::awaitable<Answer> answer_all(const db::pool::PoolHandle& pool, const ClientSource& source,
                                   const RsvpCallbacks& callbacks, const models::Event& event,
                                   const models::Calendar& calendar, const std::string& own,
                                   const std::string& status, const std::optional<std::string>& comment) {
  auto series = co_await series_row(pool, event);
  if (!series) co_return std::unexpected(std::move(series.error()));
  if (!series->url)
    co_return std::unexpected(error::IpcError::network_with_detail("error.calendar.rsvp_send_failed",
                                                                   std::string(kNoGoogleId)));
  const std::string google_calendar = calendar.url;
  const std::string google_event = *series->url;
  CalendarOp<SendOutcome> op = [&](const GoogleCalendarClient& client) {
    return send_response(client, google_calendar, google_event, own, status, comment);
  };
  auto sent = co_await with_calendar_client<SendOutcome>(source, "events.patch(rsvp)", std::move(op));
  auto patched = settle(std::move(sent), own);
  if (!patched) co_return std::unexpected(std::move(patched.error()));
  co_await commit_local(pool, series->id, std::move(*patched), own);
  if (callbacks.notify) callbacks.notify();
  if (series->rrule && callbacks.kick_sync) callbacks.kick_sync();
  co_return RsvpAnswer{series->id, std::nullopt};
}

asio::awaitable<std::expected<SendOutcome, GmailError>> send_to_instance(
    const GoogleCalendarClient& client, std::string google_calendar, std::optional<std::string> known_instance,
    std::string series_id, std::string recurrence_id, std::optional<std::string> series_zone, std::string own,
    std::string status, std::optional<std::string> comment) {
  std::string instance;
  if (known_instance) {
    instance = std::move(*known_instance);
  } else {
    auto found = co_await google_sync::resolve_exception_instance_id(client, google_calendar, series_id,
                                                                     recurrence_id, series_zone);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return SendOutcome{RsvpReject::EventNotFound};
    instance = std::move(**found);
  }
  auto sent = co_await send_response(client, google_calendar, instance, own, status, comment);
  co_return sent;
}

asio::awaitable<Answer> answer_this(const db::pool::PoolHandle& pool, const ClientSource& source,
                                    const RsvpCallbacks& callbacks, const models::Event& event,
                                    const models::Calendar& calendar, const std::string& recurrence_id,
                                    const std::string& own, const std::string& status,
                                    const std::optional<std::string>& comment) {
  auto exception = co_await storage::find_exception_event(pool, event.calendar_id, event.uid, recurrence_id);
  if (!exception)
    co_return std::unexpected(
        error::IpcError::internal_with_detail("error.calendar.find_exception_failed", std::move(exception.error())));
  const std::optional<std::string> known = *exception ? (*exception)->url : std::nullopt;
  if (!known && !event.url)
    co_return std::unexpected(error::IpcError::network_with_detail("error.calendar.rsvp_send_failed",
                                                                   std::string(kNoGoogleId)));
  const std::string google_calendar = calendar.url;
  const std::string series_id = event.url.value_or(std::string());
  const std::optional<std::string> zone = event.event_timezone;
  CalendarOp<SendOutcome> op = [&](const GoogleCalendarClient& client) {
    return send_to_instance(client, google_calendar, known, series_id, recurrence_id, zone, own, status, comment);
  };
  auto sent = co_await with_calendar_client<SendOutcome>(source, "events.patch(rsvp this)", std::move(op));
  auto patched = settle(std::move(sent), own);
  if (!patched) co_return std::unexpected(std::move(patched.error()));
  std::optional<std::string> exception_id;
  if (*exception) {
    exception_id = (*exception)->id;
    co_await commit_local(pool, (*exception)->id, std::move(*patched), own);
  } else {
    exception_id = co_await save_new_exception(pool, source.account_id, event, std::move(*patched));
  }
  if (callbacks.notify) callbacks.notify();
  co_return RsvpAnswer{event.id, std::move(exception_id)};
}

}  // namespace

std::string debug_form(const RsvpScope& scope) {
  if (const auto* one = std::get_if<RsvpThis>(&scope)) return "This { recurrence_id: \"" + one->recurrence_id + "\" }";
  return "All";
}

asio::awaitable<std::expected<models::Event, error::IpcError>> series_row(db::pool::PoolHandle pool,
                                                                          models::Event event) {
  if (!event.recurrence_id) co_return event;
  auto master = co_await master_id_of(pool, event.calendar_id, event.uid);
  if (!master) co_return std::unexpected(event_read_failed(std::move(master.error())));
  if (!*master) co_return event;
  auto row = co_await read_row(pool, **master);
  co_return row;
}

asio::awaitable<std::optional<std::string>> save_new_exception(db::pool::PoolHandle pool, std::string account_id,
                                                               models::Event answered_from, GEvent patched) {
  auto mapped = gmail::calendar::map::map_event(patched);
  if (!mapped || !patched.recurring_event_id || ascii::ieq(patched.status.value_or(""), "cancelled")) {
    logging::warn(kRespondLog, "[GCal RSVP] 응답한 occurrence 를 예외 행으로 매핑 불가 — 다음 sync 에 맡김: google_id={}",
                  patched.id);
    co_return std::nullopt;
  }
  const std::string uid = mapped->uid;
  const std::optional<std::string> recurrence_id = mapped->recurrence_id;
  auto saved = co_await google_sync::save_event_row(pool, answered_from.calendar_id, account_id, std::move(*mapped));
  if (!saved) {
    logging::warn(kRespondLog, "[GCal RSVP] 예외 행 저장 실패 — 다음 sync 에 맡김: google_id={} error={}", patched.id,
                  saved.error().display());
    co_return std::nullopt;
  }
  const auto [start, end] = coverage::expansion_range_for(account_id).to_ical();
  const std::string master_row = answered_from.id;
  const std::string calendar_id = answered_from.calendar_id;
  auto expanded = co_await recurrence::expand_event_instances(pool, std::move(answered_from), start, end);
  if (!expanded)
    logging::warn(kRespondLog, "[GCal RSVP] instance 재전개 실패: event_id={} error={}", master_row, expanded.error());
  if (!recurrence_id) co_return std::nullopt;
  auto back = co_await storage::find_exception_event(pool, calendar_id, uid, *recurrence_id);
  if (!back) {
    logging::warn(kRespondLog, "[GCal RSVP] 저장한 예외 행 재조회 실패: {}", back.error());
    co_return std::nullopt;
  }
  if (!*back) co_return std::nullopt;
  co_return (*back)->id;
}

asio::awaitable<Answer> respond_event(db::pool::PoolHandle pool, ClientSource source, RsvpCallbacks callbacks,
                                      std::string account_id, std::string event_id, RsvpScope scope,
                                      caldav::ical::PartstatValue partstat, std::optional<std::string> comment) {
  auto own = co_await account_email(pool, account_id);
  if (!own) co_return std::unexpected(std::move(own.error()));
  auto event = co_await read_row(pool, event_id);
  if (!event) co_return std::unexpected(std::move(event.error()));
  auto calendar = co_await storage::get_calendar(pool, event->calendar_id);
  if (!calendar) co_return std::unexpected(internal_keyed(std::move(calendar.error())));
  const std::string status = response_status_of(partstat);
  logging::info(kRespondLog, "[GCal RSVP] 응답 시작: account={} event_id={} scope={} status={}", account_id, event_id,
                debug_form(scope), status);
  if (const auto* one = std::get_if<RsvpThis>(&scope)) {
    auto answered = co_await answer_this(pool, source, callbacks, *event, *calendar, one->recurrence_id, *own, status,
                                         comment);
    co_return answered;
  }
  auto answered = co_await answer_all(pool, source, callbacks, *event, *calendar, *own, status, comment);
  co_return answered;
}

}  // namespace brimlet::calendar::google_rsvp
