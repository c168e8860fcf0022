/*
 * Answers a share invitation and, on acceptance, brings the shared folder into the local
 * calendars. respond_invitation checks credentials and origin, re-reads the notifications, posts
 * the reply, deletes the handled notification, and then syncs the account before
 * enable_sync_for_new_share looks up the new rows and switches them on. Failures up to and
 * including the reply go back to the caller. Later ones are only logged, because the server
 * already has the answer by then.
 */
#include "calendar/invitations/respond.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "caldav/invitations.h"
#include "calendar/exceptions.h"
#include "calendar/invitations/share_guards.h"
#include "calendar/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "platform/change_events.h"
#include "sync/locks.h"

namespace brimlet::calendar::invitations {
namespace {

constexpr std::string_view kRespondTarget = "brimlet_desktop_lib::calendar::invitations";

// Quotes keep an empty or space-padded value visible in the log line.
std::string share_quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

}  // namespace

// Candidates are the account's shared calendars of a fitting type whose name equals the summary.
// Those whose owner matches the organizer win, and only when none does are all candidates
// returned. With rows A (owner matches) and B (no owner) the result is A alone; without an
// organizer it is A and B. No match is an empty list, not an error.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> find_new_share_calendar_ids(
    db::pool::PoolHandle pool, std::string account_id, CalendarShareNotification notification) {
  // A mixed calendar can hold either kind, so it qualifies for both folder types.
  const std::vector<std::string> types = notification.folder_type == FolderType::Todo
                                             ? std::vector<std::string>{"todo", "mixed"}
                                             : std::vector<std::string>{"event", "mixed", "subscription"};
  std::string marks;
  for (std::size_t i = 0; i < types.size(); ++i) marks += i == 0 ? "?" : ",?";
  const std::string summary = notification.summary.value_or("");
  std::vector<std::pair<std::string, std::optional<std::string>>> rows;
  {
    // The block ends the lives of statement and connection once the rows are copied out, before
    // the matching starts.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().message);
    auto stmt = conn->get().prepare("SELECT id, owner_email FROM calendars WHERE account_id = ? AND is_shared = 1 AND "
                                    "name = ? AND calendar_type IN (" + marks + ")");
    if (!stmt) co_return std::unexpected(stmt.error().message);
    // SQLite numbers parameters from 1, and the binds must follow the order of the question marks:
    // account, name, then the types.
    int index = 1;
    stmt->bind(index++, account_id);
    stmt->bind(index++, summary);
    for (const auto& type : types) stmt->bind(index++, type);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().message);
      if (!*row) break;
      rows.emplace_back(stmt->column_text(0), stmt->column_optional_text(1));
    }
  }
  const auto organizer = normalize_organizer_email(notification.organizer.value_or(""));
  std::vector<std::string> by_owner, all;
  for (const auto& [id, owner] : rows) {
    all.push_back(id);
    // Both sides go through the same normalisation before comparing. An empty organizer matches
    // nobody; without that test, an owner that normalises to empty would count as a match.
    if (!organizer.empty() && owner && normalize_organizer_email(*owner) == organizer) by_owner.push_back(id);
  }
  if (!by_owner.empty()) co_return by_owner;
  if (all.size() >= 2) {
    logging::warn(kRespondTarget, "[calendar-share-notifications] owner 매칭 없이 name 매칭 {} 건 — 전부 활성화 summary={} organizer={}",
                  all.size(), share_quoted(summary), share_quoted(notification.organizer.value_or("")));
  }
  co_return all;
}

// Best effort: each failure is logged and nothing is returned, so the caller cannot tell whether a
// calendar was switched on. A failure on one calendar does not stop the loop for the others.
asio::awaitable<void> enable_sync_for_new_share(db::pool::PoolHandle pool, std::string account_id,
                                                CalendarShareNotification notification) {
  // An empty summary would select the shared calendars with an empty name, unrelated to this
  // invitation. The check also guarantees that the summary is present where it is dereferenced
  // below.
  if (notification.summary.value_or("").empty()) {
    logging::warn(kRespondTarget, "[calendar-share-notifications] summary 빈값 — 자동 sync 활성화 매칭 skip");
    co_return;
  }
  auto ids = co_await find_new_share_calendar_ids(pool, account_id, notification);
  if (!ids) {
    logging::warn(kRespondTarget, "[calendar-share-notifications] 자동 sync 활성화 UPDATE 실패 — account={} summary={} err={}",
                  account_id, share_quoted(*notification.summary), ids.error());
    co_return;
  }
  if (ids->empty()) {
    logging::warn(kRespondTarget,
                  "[calendar-share-notifications] 자동 sync 활성화 매칭 실패 — account={} summary={} organizer={} folder_type={}",
                  account_id, share_quoted(*notification.summary), share_quoted(notification.organizer.value_or("")),
                  label(notification.folder_type));
    co_return;
  }
  for (const auto& id : *ids) {
    auto calendar = co_await storage::get_calendar(pool, id);
    if (!calendar) {
      logging::warn(kRespondTarget, "[calendar-share-notifications] 자동 sync 활성화 — calendar 조회 실패 id={} err={}", id,
                    calendar.error());
      continue;
    }
    // Calendars that are already on are left alone, so apply_calendar_sync runs only for a change
    // from off to on.
    if (calendar->is_sync) {
      logging::info(kRespondTarget, "[calendar-share-notifications] 신규 공유 폴더 이미 is_sync=1 — skip id={} name={}", id,
                    share_quoted(calendar->name));
      continue;
    }
    auto applied = co_await apply_calendar_sync(pool, id, true, "calendar/respond_share_invitation");
    if (applied) {
      logging::info(kRespondTarget, "[calendar-share-notifications] 신규 공유 폴더 sync 활성화 id={} name={} type={}", id,
                    share_quoted(calendar->name), calendar->calendar_type);
    } else {
      logging::warn(kRespondTarget, "[calendar-share-notifications] 신규 공유 폴더 sync 활성화 실패 id={} err={}", id,
                    applied.error().display());
    }
  }
}

asio::awaitable<std::expected<std::nullptr_t, error::IpcError>> respond_invitation(db::pool::PoolHandle pool,
                                                                                   platform::AppHandle app,
                                                                                   std::string account_id,
                                                                                   std::string noti_url, bool accept,
                                                                                   RespondTransport transport) {
  using namespace std::chrono_literals;
  logging::info(kRespondTarget, "[IPC] respond_calendar_share_invitation: account_id={} noti_url={} accept={}", account_id,
                noti_url, accept);
  // Taken before the first co_await, so the sync further down gets the token as it stood when the
  // answer began.
  auto cancel = brimlet::sync::locks::account_cancel_token(account_id);
  auto credentials = co_await load_account_credentials(pool, account_id);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  // Must pass before anything is sent to noti_url, since the reply and the deletion both carry the
  // account's credentials.
  auto same_origin = assert_same_origin(credentials->base_url, noti_url);
  if (!same_origin) co_return std::unexpected(std::move(same_origin.error()));
  // The caller supplies only the URL and the decision. Host URL, summary and folder type come from
  // this fresh list.
  auto notifications = co_await fetch_notifications(pool, account_id);
  if (!notifications) co_return std::unexpected(std::move(notifications.error()));
  const CalendarShareNotification* found = nullptr;
  for (const auto& n : *notifications) {
    // The URL is compared as an exact string, so the caller must pass it as listed. Entries that
    // are themselves replies cannot be answered.
    if (n.noti_url == noti_url && !n.is_reply) {
      found = &n;
      break;
    }
  }
  if (found == nullptr) {
    co_return std::unexpected(error::IpcError::not_found_with_detail(
        "error.calendar_share_notifications.parse", fmt::format("noti_url={} 가 현재 목록에 없음", noti_url)));
  }
  const CalendarShareNotification notification = *found;
  auto replied = co_await caldav::invitations::post_invite_reply(noti_url, accept, notification.host_url.value_or(""),
                                                                 notification.summary.value_or(""), credentials->email,
                                                                 credentials->auth, transport.connection);
  // On failure the notification has not been deleted here, so the same invitation can be answered
  // again.
  if (!replied) co_return std::unexpected(std::move(replied.error()).to_ipc());
  logging::info(kRespondTarget, "[calendar-share-notifications] invite-reply sent: account={} noti_url={} accept={}",
                account_id, noti_url, accept);
  // Runs only after the reply succeeded; deleting first could lose the invitation without an
  // answer. A failed deletion does not fail the call.
  auto deleted = co_await caldav::invitations::delete_notification(noti_url, credentials->email, credentials->auth,
                                                                   transport.connection);
  if (!deleted) {
    logging::warn(kRespondTarget, "[calendar-share-notifications] 응답 후 원본 DELETE 실패 (다음 sync 에서 정리 예정) noti_url={} err={}",
                  noti_url, deleted.error().display());
  }
  if (accept) {
    // Only an accepted task list waits, 200 ms on the given clock; a test can pass its own clock
    // to control the delay.
    if (notification.folder_type == FolderType::Todo) {
      rt::Clock& clock = transport.clock != nullptr ? *transport.clock : rt::system_clock();
      co_await clock.sleep_for(200ms);
    }
    // The sync has to come before the switch: the lookup reads local calendar rows, and a newly
    // shared folder gets its row from the sync. If the sync fails, the switch is skipped.
    auto synced = co_await sync::sync_all(pool, account_id, cancel);
    if (!synced) {
      logging::warn(kRespondTarget, "[calendar-share-notifications] 수락 후 sync_all 실패 — account={} err={}", account_id,
                    synced.error());
    } else {
      co_await enable_sync_for_new_share(pool, account_id, notification);
    }
    // Sent after an acceptance even when the sync failed. A refusal sends only the notification
    // event below.
    platform::emit_scoped_on_handle_with(app, "calendar", std::nullopt, nlohmann::ordered_json::object());
  }
  platform::emit_scoped_on_handle_with(app, "calendar_share_notifications", std::nullopt,
                                       nlohmann::ordered_json::object());
  co_return nullptr;
}

}  // namespace brimlet::calendar::invitations
