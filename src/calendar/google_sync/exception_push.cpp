// One changed or cancelled occurrence of a Google series, written as a patch of its instance; the instance id is
// found by listing the master's instances when the row does not know it yet.
#include <nlohmann/json.hpp>

#include "calendar/conference.h"
#include "ascii/ascii.h"
#include "calendar/google_sync/meet.h"
#include "calendar/google_sync/push.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/side_columns.h"
#include "config/rfc3339.h"
#include "gmail/calendar/map.h"
#include "gmail/rate_retry.h"
#include "logging/log.h"

namespace brimlet::calendar::google_sync {
namespace {

namespace xmap = gmail::calendar::map;
constexpr const char* kExceptionTarget = "brimlet::calendar::google_sync";
constexpr int kInstancePageLimit = 40;

// Runs one Google request through the rate-limit retry, handing it the client's cancel token and a
// label that names the request. The callable may be run again, so it must give the same request
// each time and not consume what it captured.
template <typename Call>
auto exception_call(const GoogleCalendarClient& client, std::string label, Call call) {
  gmail::retry::RateRetry how{"GCal", std::move(label), client.cancel_token()};
  return gmail::retry::retry_rate_limited_with(std::move(how), std::move(call));
}

// The comparison ignores ASCII case, so a row holding "CANCELLED" counts as well as one holding
// "cancelled".
bool cancelled_row(std::string_view status) { return ascii::ieq(status, "cancelled"); }

}  // namespace

// Goes through the master's instances page by page and returns the id of the first one whose
// original start matches the recurrence id. There are three outcomes for the caller to tell apart:
// a request error, an empty optional when nothing matched, and the id.
asio::awaitable<GResult<std::optional<std::string>>> resolve_exception_instance_id(
    const GoogleCalendarClient& client, std::string google_calendar_id, std::string master_id,
    std::string recurrence_id, std::optional<std::string> series_zone) {
  std::optional<std::string> original_start;
  // Only a recurrence id that ends in a capital "Z" and parses as RFC 3339 narrows the listing.
  // "2024-05-01T09:00:00Z" is sent as the original start, while "2024-05-01" is not, so the pages
  // come unfiltered and the comparison below has to find the instance.
  if (!recurrence_id.empty() && recurrence_id.ends_with("Z") && config::rfc3339::parse(recurrence_id)) {
    original_start = recurrence_id;
  }
  std::optional<std::string> page_token;
  for (int pages = 1;; ++pages) {
    // The page token is captured by copy, so a repeated attempt asks for the same page. The
    // captured references point into this coroutine's own parameters, which stay alive across the
    // co_await.
    auto call = [&client, &google_calendar_id, &master_id, original_start, page_token]() {
      return client.list_instances(google_calendar_id, master_id, original_start, page_token);
    };
    auto page = co_await exception_call(client, "events.instances", call);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (const auto& item : page->items) {
      if (xmap::instance_matches_recurrence_id(item.original_start_time, recurrence_id, series_zone)) {
        co_return std::optional<std::string>{item.id};
      }
    }
    if (!page->next_page_token) co_return std::optional<std::string>{};
    // Counting starts at 1 and this test follows the search, so the 40th page is still looked
    // through and a 41st is never requested.
    if (pages >= kInstancePageLimit) {
      logging::warn(kExceptionTarget, "[GCal] no instance of {} matches {} within {} pages", master_id, recurrence_id,
                    kInstancePageLimit);
      co_return std::optional<std::string>{};
    }
    page_token = std::move(page->next_page_token);
  }
}

// The steps depend on each other: the master's Google id is needed to find the instance, the
// instance id to check the conference and send the patch, and the patch's answer to update the
// row. Success does not mean that something was sent: both waiting cases below return success and
// leave the row as it was.
asio::awaitable<GResult<void>> push_one_exception(db::pool::PoolHandle pool, const GoogleCalendarClient& client,
                                                  std::string google_calendar_id, models::Event row, bool self,
                                                  std::string account_email) {
  auto read_master = [&](db::Connection& c) -> db::DbResult<std::optional<std::string>> {
    // This condition is repeated at the bind and the two must stay in step, because the first
    // statement has one placeholder and the second has two. The fallback finds the master as the
    // row of the same calendar and uid without a recurrence id.
    auto stmt = row.original_event_id && !row.original_event_id->empty()
                    ? c.prepare("SELECT url FROM events WHERE id = ?")
                    : c.prepare("SELECT url FROM events WHERE calendar_id = ? AND uid = ? AND recurrence_id IS NULL");
    if (!stmt) return std::unexpected(stmt.error());
    if (row.original_event_id && !row.original_event_id->empty()) stmt->bind_all(*row.original_event_id);
    else stmt->bind_all(row.calendar_id, row.uid);
    auto found = stmt->step();
    if (!found) return std::unexpected(found.error());
    // A missing master row and a master with a null url both come back as an empty optional, and
    // the caller treats them alike.
    if (!*found) return std::optional<std::string>{};
    return stmt->column_optional_text(0);
  };
  auto master = co_await on_connection(pool, read_master);
  if (!master) co_return std::unexpected(std::move(master.error()));
  if (!*master || (*master)->empty()) {
    logging::warn(kExceptionTarget, "[GCal] occurrence {} of {} waits for its master to be pushed first",
                  row.recurrence_id.value_or(""), row.uid);
    co_return GResult<void>{};
  }
  const std::string master_id = **master;

  std::string instance_id;
  // For an occurrence, url holds the Google id of its instance. The update at the end stores it
  // there, so a later push skips the listing.
  const bool looked_up = !row.url || row.url->empty();
  if (!looked_up) {
    instance_id = *row.url;
  } else {
    auto frame_read = co_await storage::gmail_series_frame(pool, row.calendar_id, row.uid);
    auto frame = from_store(std::move(frame_read));
    if (!frame) co_return std::unexpected(std::move(frame.error()));
    // Without a series frame the zone stays empty and the matching has to manage without it.
    const std::optional<std::string> zone = *frame ? (*frame)->event_timezone : std::nullopt;
    auto found = co_await resolve_exception_instance_id(client, google_calendar_id, master_id,
                                                        row.recurrence_id.value_or(""), zone);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) {
      logging::warn(kExceptionTarget, "[GCal] no instance of {} for {}; tried again after the next pull", master_id,
                    row.recurrence_id.value_or(""));
      co_return GResult<void>{};
    }
    instance_id = **found;
  }

  std::string body;
  if (cancelled_row(row.status)) {
    body = R"({"status":"cancelled"})";
  } else {
    auto alarms_read = co_await storage::get_event_alarms_json(pool, row.id);
    auto alarms = from_store(std::move(alarms_read));
    if (!alarms) co_return std::unexpected(std::move(alarms.error()));
    xmap::EventBodyInput in;
    in.dtstart = row.dtstart;
    in.summary = row.summary;
    in.description = row.description;
    in.location = row.location;
    in.dtend = row.dtend;
    in.all_day = row.all_day;
    in.event_timezone = row.event_timezone;
    in.event_end_timezone = row.event_end_timezone;
    // An empty list leaves attendees_json unset instead of passing an empty array.
    if (!row.attendees.empty()) in.attendees_json = storage::attendees_to_json_from_event_attendees(row.attendees);
    if (*alarms) in.reminders = models::try_parse_reminder_overrides(**alarms);
    in.color = row.color;
    in.transp = row.transp;
    in.classification = row.classification;
    body = xmap::build_event_body(in);
    // Only the full body goes through this step; the cancellation body is sent as it stands,
    // whatever `self` says.
    if (!self) body = xmap::attendee_copy_patch_body(body);
  }

  // The row as read must still be the row: an edit made meanwhile goes with the next pass. A cancelled occurrence
  // carries no conference.
  nlohmann::json amended = nlohmann::json::parse(body);
  // prepare_conference writes into the object it is given. A cancelled row gets this throwaway
  // one, so its body stays exactly {"status":"cancelled"}, while the check that the row is
  // unchanged still runs.
  nlohmann::json scratch = nlohmann::json::object();
  const bool cancelling = cancelled_row(row.status);
  auto plan = co_await prepare_conference(pool, client, google_calendar_id, instance_id, account_email, row,
                                          cancelling ? scratch : amended);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // True only if this patch really carries a create request. After 'disable' conferenceData is
  // null, and after 'enable' on an event that already has a conference it was not added; in both
  // cases a refusal cannot be blamed on creating a meeting.
  const bool asks_for_meet = !cancelling && amended.contains("conferenceData") &&
                             amended["conferenceData"].is_object() && amended["conferenceData"].contains("createRequest");
  if (!cancelling) body = amended.dump();
  const auto updates = self ? gmail::calendar::client::SendUpdates::all : gmail::calendar::client::SendUpdates::none;
  auto call = [&client, &google_calendar_id, &instance_id, &body, updates]() {
    return client.patch_event(google_calendar_id, instance_id, body, std::nullopt, updates);
  };
  auto patched = co_await exception_call(client, "events.patch(exception)", call);
  if (!patched) {
    // Here the result of the reconvergence becomes the result of the push, so a forbidden edit can
    // still end in success. Any other refusal ends in an error, even after the Meet intent has
    // been withdrawn.
    if (xmap::is_forbidden_for_non_organizer(patched.error())) {
      auto back = co_await reconverge_forbidden_edit(pool, client, google_calendar_id, instance_id, row);
      co_return back;
    }
    auto handed = co_await drop_rejected_conference(std::move(patched.error()), row, pool, *plan, asks_for_meet);
    co_return std::unexpected(std::move(handed));
  }
  // The answer is checked against the instance id before anything is written locally.
  auto written = check_written_event(*patched, instance_id);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Settling comes before the row update, and a failure here returns early, so the url and etag
  // are then not stored.
  if (!cancelling) {
    auto settled = co_await storage::acknowledge_conference(pool, row, xmap::conference_json(*patched), plan->action,
                                                           plan->request_id);
    if (!settled) co_return std::unexpected(gmail::GmailError::local(settled.error()));
  }
  // SQLite evaluates the right-hand sides against the old row, so the CASE compares the updated_at
  // from before this statement. If the row was read at T1 and stands at T2 by now, the url is
  // stored but the old etag stays. The bound values must keep the order of the placeholders.
  auto stamp = [&](db::Connection& c) {
    return db::execute(c,
                       "UPDATE events SET url = ?, etag = CASE WHEN updated_at = ? THEN ? ELSE etag END, updated_at = "
                       "? WHERE id = ?",
                       instance_id, row.updated_at, patched->etag, storage::now_text(), row.id);
  };
  auto stamped = co_await on_connection(pool, stamp);
  if (!stamped) co_return std::unexpected(std::move(stamped.error()));
  co_return GResult<void>{};
}

}  // namespace brimlet::calendar::google_sync
