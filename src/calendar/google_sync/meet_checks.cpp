/*
 * Decides whether the account may change an event's Meet conference and whether the event has one
 * at present. The permission check trusts a stored organiser first and asks Google only when the
 * row names none. The state check prefers a pending intent, then Google's copy, and falls back to
 * the stored conference when Google cannot be asked. Errors leave as plain strings, some of them
 * message keys.
 */
#include "calendar/google_sync/meet_checks.h"

#include "calendar/conference.h"
#include "calendar/google_sync/meet.h"
#include "calendar/storage/side_columns.h"
#include "db/sqlite.h"
#include "gmail/calendar/map.h"
#include "logging/log.h"

namespace brimlet::calendar::google_sync {
namespace {

constexpr const char* kMeetChecksTarget = "brimlet::calendar::google_sync";
constexpr const char* kOwnerRequired = "error.calendar.google_meet_organizer_required";

// A conference with the status "failure" counts the same as having none.
bool live_conference(const std::optional<models::EventConference>& conference) {
  return conference && conference->status != "failure";
}

asio::awaitable<std::expected<std::string, std::string>> account_email_of(db::pool::PoolHandle pool,
                                                                          std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT email FROM accounts WHERE id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::unexpected(std::string("account ") + account_id + " not found");
  // A null e-mail becomes an empty string, which matches no organiser; ownership can then be shown
  // only through the calendar id.
  co_return stmt->column_optional_text(0).value_or("");
}

}  // namespace

// An error means refused or not decidable. Success with an empty optional means allowed without a
// look at Google, and success with an event hands over the copy that was fetched, so the caller
// need not fetch it again.
asio::awaitable<OwnerCheck> authorize_google_event_owner(std::optional<platform::AppHandle> app,
                                                         std::optional<GoogleCalendarClient> given,
                                                         db::pool::PoolHandle pool, models::Event event,
                                                         models::Calendar calendar) {
  auto email = co_await account_email_of(pool, event.account_id);
  if (!email) co_return std::unexpected(std::move(email.error()));
  if (organizer_address(event.organizer)) {
    if (known_meet_organizer(event.organizer, *email, calendar.url)) co_return std::optional<gmail::calendar::models::GEvent>{};
    co_return std::unexpected(std::string(kOwnerRequired));
  }
  // With neither an organiser nor a Google id there is nobody to compare with, and the change is
  // allowed.
  if (!event.url || event.url->empty()) co_return std::optional<gmail::calendar::models::GEvent>{};
  // A client passed in is reused; one is made only at this point, so the answers above need no
  // connection.
  if (!given) {
    auto made = co_await client(pool, event.account_id, std::move(app));
    if (!made) co_return std::unexpected(made.error().display());
    given = std::move(*made);
  }
  auto copy = co_await given->get_event(calendar.url, *event.url);
  if (!copy) co_return std::unexpected(copy.error().display());
  const std::optional<std::string> organizer = copy->organizer ? copy->organizer->email : std::nullopt;
  // Unlike a row without an organiser, a server copy that names none is refused, because
  // known_meet_organizer returns false for it.
  if (!known_meet_organizer(organizer, *email, calendar.url)) co_return std::unexpected(std::string(kOwnerRequired));
  co_return std::optional<gmail::calendar::models::GEvent>{std::move(*copy)};
}

asio::awaitable<std::expected<void, std::string>> authorize_meet_change(std::optional<platform::AppHandle> app,
                                                                        db::pool::PoolHandle pool, models::Event event,
                                                                        models::Calendar calendar, bool add) {
  // Only adding a first conference is stopped here. Removing one, or adding to an event that
  // already carries one, goes on to the owner check even if the calendar lacks support.
  if (add && !calendar.supports_google_meet && !event.conference) {
    co_return std::unexpected(std::string("error.calendar.google_meet_unsupported"));
  }
  auto owner = co_await authorize_google_event_owner(std::move(app), std::nullopt, pool, std::move(event),
                                                     std::move(calendar));
  if (!owner) co_return std::unexpected(std::move(owner.error()));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<bool, std::string>> remote_meet_enabled(db::pool::PoolHandle pool, models::Event event,
                                                                      models::Calendar calendar,
                                                                      std::optional<platform::AppHandle> app) {
  auto state = co_await storage::event_conference_state(pool, event.id);
  if (!state) co_return std::unexpected(std::move(state.error()));
  std::optional<std::string> stored_json;
  if (*state) {
    // A pending intent outranks both copies, since it is a change that has not been settled with
    // Google yet. With 'disable' pending the answer is false even if a live conference is stored.
    if ((*state)->conference_action == "enable") co_return true;
    if ((*state)->conference_action == "disable") co_return false;
    stored_json = (*state)->conference_json;
  }
  // Worked out before any request, because each later way out that gets no answer from Google
  // returns it. Only a failed read of the stored state is reported as an error.
  const bool local = live_conference(models::calendar_conference(stored_json, std::nullopt));
  if (!event.url || event.url->empty()) co_return local;
  auto made = co_await client(pool, event.account_id, std::move(app));
  if (!made) {
    logging::warn(kMeetChecksTarget, "[gcal/meet] event={} remote 회의 조회 실패, local 값 사용: {}", *event.url,
                  made.error().display());
    co_return local;
  }
  auto copy = co_await made->get_event(calendar.url, *event.url);
  if (!copy) {
    logging::warn(kMeetChecksTarget, "[gcal/meet] event={} remote 회의 조회 실패, local 값 사용: {}", *event.url,
                  copy.error().display());
    co_return local;
  }
  // Once Google has answered, its copy decides alone: a conference stored locally but gone there
  // gives false.
  co_return live_conference(models::calendar_conference(gmail::calendar::map::conference_json(*copy), std::nullopt));
}

}  // namespace brimlet::calendar::google_sync
