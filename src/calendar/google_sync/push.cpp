#include "calendar/google_sync/push.h"

#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "calendar/conference.h"
#include "calendar/google_sync/event_pull.h"
#include "calendar/google_sync/meet.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/side_columns.h"
#include "gmail/calendar/map.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::calendar::google_sync {
namespace {

namespace gmap = gmail::calendar::map;
using gmail::calendar::client::SendUpdates;
using Json = nlohmann::json;

constexpr const char* kPushTarget = "brimlet::calendar::google_sync";

template <typename Call>
auto gcal_call(const GoogleCalendarClient& client, std::string label, Call call) {
  gmail::retry::RateRetry how{"GCal", std::move(label), client.cancel_token()};
  return gmail::retry::retry_rate_limited_with(std::move(how), std::move(call));
}

gmap::EventBodyInput body_input(const models::Event& row, std::optional<std::vector<models::ReminderOverride>> reminders) {
  gmap::EventBodyInput in;
  in.dtstart = row.dtstart;
  in.summary = row.summary;
  in.description = row.description;
  in.location = row.location;
  in.dtend = row.dtend;
  in.event_timezone = row.event_timezone;
  in.event_end_timezone = row.event_end_timezone;
  in.rrule = row.rrule;
  in.exdate = row.exdate;
  in.rdate = row.rdate;
  if (!row.attendees.empty()) in.attendees_json = storage::attendees_to_json_from_event_attendees(row.attendees);
  in.reminders = std::move(reminders);
  in.color = row.color;
  in.transp = row.transp;
  in.classification = row.classification;
  in.all_day = row.all_day;
  return in;
}

asio::awaitable<GResult<void>> settle_conference(db::pool::PoolHandle pool, const models::Event& row,
                                                 const gmail::calendar::models::GEvent& answer,
                                                 const ConferencePlan& plan) {
  auto done = co_await storage::acknowledge_conference(pool, row, gmap::conference_json(answer), plan.action,
                                                       plan.request_id);
  co_return from_store(std::move(done));
}

asio::awaitable<GResult<void>> delete_row(db::pool::PoolHandle pool, const GoogleCalendarClient& client,
                                          const models::Event& row, const std::string& google_calendar_id,
                                          SendUpdates updates) {
  std::optional<std::string> target;
  std::string label = "events.delete";
  if (row.url && !row.url->empty()) {
    target = *row.url;
  } else if (auto derived = derived_client_id(row.uid, row.recurrence_id.has_value())) {
    // An insert may have reached Google although its answer was lost.
    target = std::move(derived);
    label = "events.delete(derived-id)";
  }
  if (target) {
    auto call = [&client, &google_calendar_id, id = *target, updates]() {
      return client.delete_event(google_calendar_id, id, std::nullopt, updates);
    };
    auto deleted = co_await gcal_call(client, label, call);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  storage::StoreResult<void> local;
  if (!row.recurrence_id) {
    local = co_await storage::delete_events_by_uid(pool, row.calendar_id, row.uid);
  }
  else local = co_await storage::hard_delete_event(pool, row.id);
  co_return from_store(std::move(local));
}

// An insert whose answer was lost may have been pulled since as a row of its own, under the Google id. That copy
// goes, so that the row takes the id; unless it was edited here since, when it stands for the event and the row of
// the lost insert goes instead. True when the row went.
asio::awaitable<GResult<bool>> settle_pulled_twin(db::pool::PoolHandle pool, const models::Event& row,
                                                  const std::string& google_id) {
  auto settle = [&](db::Connection& c) -> db::DbResult<bool> {
    auto edited = db::query_int(
        c, "SELECT COUNT(*) FROM events WHERE calendar_id = ? AND uid = ? AND id <> ? AND dirty = 1", row.calendar_id,
        google_id, row.id);
    if (!edited) return std::unexpected(edited.error());
    if (edited->value_or(0) > 0) {
      auto gone = db::execute(c, "DELETE FROM events WHERE id = ?", row.id);
      if (!gone) return std::unexpected(gone.error());
      logging::warn(kPushTarget, "[GCal] the pulled copy of {} was edited here: it stands for the event, the row {} "
                                 "of the lost insert goes", google_id, row.id);
      return true;
    }
    auto gone = db::execute(c, "DELETE FROM events WHERE calendar_id = ? AND uid = ? AND id <> ?", row.calendar_id,
                            google_id, row.id);
    if (!gone) return std::unexpected(gone.error());
    if (*gone > 0) {
      logging::info(kPushTarget, "[GCal] the pulled copy of {} gives way to the row of its insert", google_id);
    }
    return false;
  };
  auto done = co_await on_connection(pool, settle);
  co_return done;
}

}  // namespace

std::expected<void, gmail::GmailError> check_written_event(const gmail::calendar::models::GEvent& answer,
                                                           const std::optional<std::string>& written) {
  auto refused = [](std::string_view why) {
    return std::unexpected(gmail::GmailError::of(
        gmail::GmailError::Kind::parse, "Calendar write answer is not the event written: " + std::string(why)));
  };
  if (answer.id.empty()) return refused("no id");
  if (written && answer.id != *written) return refused("the id of another event");
  if (!answer.etag || answer.etag->empty()) return refused("no etag");
  return {};
}

std::optional<std::string> derived_client_id(std::string_view uid, bool has_recurrence_id) {
  if (has_recurrence_id) return std::nullopt;
  std::string id;
  for (char c : uid) {
    if (c == '-') continue;
    id += ascii::to_lower(c);
  }
  if (id.size() < 5 || id.size() > 1024) return std::nullopt;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return std::nullopt;
  }
  return id;
}

asio::awaitable<GResult<void>> reconverge_forbidden_edit(db::pool::PoolHandle pool, const GoogleCalendarClient& client,
                                                         std::string google_calendar_id, std::string google_event_id,
                                                         models::Event row) {
  logging::error(kPushTarget, "[GCal] push of {} (recurrence id {}) refused as an organiser-only change; the row "
                              "returns to the server copy", row.uid, row.recurrence_id.value_or("-"));
  auto call = [&client, &google_calendar_id, &google_event_id]() {
    return client.get_event(google_calendar_id, google_event_id);
  };
  auto server = co_await gcal_call(client, "events.get(reconverge)", call);
  if (!server) co_return std::unexpected(std::move(server.error()));
  auto clear = [&](db::Connection& c) {
    return db::execute(c,
                       "UPDATE events SET dirty = 0, conference_action = NULL, conference_request_id = NULL WHERE id "
                       "= ? AND dirty = 1 AND updated_at = ?",
                       row.id, row.updated_at);
  };
  auto cleared = co_await on_connection(pool, clear);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  if (*cleared == 0) {
    logging::debug(kPushTarget, "[GCal] {} was edited again during the push; the new edit goes next pass", row.uid);
    co_return GResult<void>{};
  }
  auto mapped = gmap::map_event(*server);
  if (!mapped || mapped->cancelled) {
    logging::warn(kPushTarget, "[GCal] server copy of {} cannot be stored here; the next pull settles the row", row.uid);
    co_return GResult<void>{};
  }
  auto saved = co_await save_event_row(pool, row.calendar_id, row.account_id, std::move(*mapped));
  co_return saved;
}

asio::awaitable<GResult<void>> push_one(db::pool::PoolHandle pool, const GoogleCalendarClient& client,
                                        models::Event row, std::string google_calendar_id, std::string account_email) {
  const bool self = gmap::is_self_organized(row.organizer, row.attendees.size(), account_email, google_calendar_id);
  const SendUpdates updates = self ? SendUpdates::all : SendUpdates::none;
  if (row.deleted) {
    auto done = co_await delete_row(pool, client, row, google_calendar_id, updates);
    co_return done;
  }
  if (row.recurrence_id) {
    auto done = co_await push_one_exception(pool, client, google_calendar_id, std::move(row), self, account_email);
    co_return done;
  }

  auto alarms_read = co_await storage::get_event_alarms_json(pool, row.id);
  auto alarms = from_store(std::move(alarms_read));
  if (!alarms) co_return std::unexpected(std::move(alarms.error()));
  std::optional<std::vector<models::ReminderOverride>> reminders;
  if (*alarms) {
    reminders = models::try_parse_reminder_overrides(**alarms);
    if (!reminders) {
      logging::warn(kPushTarget, "[GCal] {}: alarms {} do not parse; the calendar's default reminders apply", row.uid,
                    **alarms);
    }
  }
  const gmap::EventBodyInput input = body_input(row, reminders);
  Json full = Json::parse(gmap::build_event_body(input));
  auto plan = co_await prepare_conference(pool, client, google_calendar_id, row.url, account_email, row, full);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  const bool asks_for_meet = full.contains("conferenceData") && full["conferenceData"].is_object() &&
                             full["conferenceData"].contains("createRequest");

  if (!row.url || row.url->empty()) {
    const auto derived = derived_client_id(row.uid, false);
    Json insert = full;
    if (derived) insert["id"] = *derived;
    auto call = [&client, &google_calendar_id, text = insert.dump()]() {
      return client.insert_event(google_calendar_id, text, SendUpdates::all);
    };
    auto inserted = co_await gcal_call(client, "events.insert", call);
    if (!inserted) {
      const auto& e = inserted.error();
      if (e.kind() == gmail::GmailError::Kind::http && e.status() == 409 && derived) {
        logging::warn(kPushTarget, "[GCal] {} already exists under its derived id (an earlier answer was lost)",
                      row.uid);
        auto twin = co_await settle_pulled_twin(pool, row, *derived);
        if (!twin) co_return std::unexpected(std::move(twin.error()));
        if (*twin) co_return GResult<void>{};
        auto remapped = co_await storage::remap_inserted_event(pool, row.id, *derived, std::nullopt, row.updated_at,
                                                               std::nullopt, std::nullopt);
        co_return from_store(std::move(remapped));
      }
      auto handed = co_await drop_rejected_conference(e, row, pool, *plan, asks_for_meet);
      co_return std::unexpected(std::move(handed));
    }
    // Taken only as the event asked for: a lost or garbled answer leaves the row to insert again, which the
    // derived id turns into a 409 when the first insert did land.
    auto written = check_written_event(*inserted, derived);
    if (!written) co_return std::unexpected(std::move(written.error()));
    auto settled = co_await settle_conference(pool, row, *inserted, *plan);
    if (!settled) co_return settled;
    const auto who = gmap::organizer_parts(inserted->organizer);
    auto remapped = co_await storage::remap_inserted_event(pool, row.id, inserted->id, inserted->etag, row.updated_at,
                                                           who.organizer, who.organizer_cn);
    co_return from_store(std::move(remapped));
  }

  Json patch = Json::parse(self ? gmap::build_master_event_body(input) : gmap::attendee_copy_patch_body(full.dump()));
  if (full.contains("conferenceData")) patch["conferenceData"] = full["conferenceData"];
  auto call = [&client, &google_calendar_id, id = *row.url, text = patch.dump(), updates]() {
    return client.patch_event(google_calendar_id, id, text, std::nullopt, updates);
  };
  auto patched = co_await gcal_call(client, "events.patch", call);
  if (!patched) {
    if (gmap::is_forbidden_for_non_organizer(patched.error())) {
      auto back = co_await reconverge_forbidden_edit(pool, client, google_calendar_id, *row.url, row);
      co_return back;
    }
    auto handed = co_await drop_rejected_conference(std::move(patched.error()), row, pool, *plan, asks_for_meet);
    co_return std::unexpected(std::move(handed));
  }
  auto written = check_written_event(*patched, *row.url);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto settled = co_await settle_conference(pool, row, *patched, *plan);
  if (!settled) co_return settled;
  auto stamp = [&](db::Connection& c) {
    return db::execute(c, "UPDATE events SET etag = ?, updated_at = ? WHERE id = ? AND updated_at = ?", patched->etag,
                       storage::now_text(), row.id, row.updated_at);
  };
  auto stamped = co_await on_connection(pool, stamp);
  if (!stamped) co_return std::unexpected(std::move(stamped.error()));
  if (*stamped == 0) {
    logging::info(kPushTarget, "[GCal] row {} changed during the push; its ETag is not stored", row.id);
  }
  co_return GResult<void>{};
}

}  // namespace brimlet::calendar::google_sync
