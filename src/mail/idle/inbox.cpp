/*
 * Links the IDLE work to the database, the app's change events and the session's response queue.
 * The two plain lookups turn a database failure into an error text, while the wait for the INBOX
 * row takes a failed read as a present row and returns. The change event goes out only after the
 * badge refresh has been tried, so that a listener reading the folder then finds the counts that
 * refresh stored.
 */
#include "mail/idle/inbox.h"

#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/select.h"
#include "mail/storage/sync_state.h"
#include "platform/change_events.h"

namespace brimlet::mail::idle {

namespace {

// The rows are found by name, whatever case the server gave its INBOX.
constexpr std::string_view kUidValiditySql =
    "SELECT uid_validity FROM folders WHERE account_id = ? AND UPPER(name) = 'INBOX'";
constexpr std::string_view kInboxIdSql = "SELECT id FROM folders WHERE account_id = ? AND UPPER(name) = 'INBOX'";

// COUNT(*) yields a row even when nothing matches, so a missing INBOX reads as 0 and differs from
// a failed read.
constexpr std::string_view kInboxCountSql =
    "SELECT COUNT(*) FROM folders WHERE account_id = ? AND UPPER(name) = 'INBOX'";

// Whether the INBOX row is there; a failed read counts as there.
asio::awaitable<bool> has_inbox_row(const db::pool::PoolHandle& pool, const std::string& account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return true;
  auto count = db::query_int(conn->get(), kInboxCountSql, account_id);
  // The tests run from left to right, so the number is read only when both the result and the
  // value are there. Only a count of 0 gives false.
  co_return !count || !*count || **count > 0;
}

bool is_mailbox_change(const imap_client::ImapResponse& response) {
  // Untagged data is "* <n> EXISTS" or "* <n> EXPUNGE"; the keyword follows the number.
  std::string_view raw = response.raw();
  if (!raw.starts_with("* ")) return false;
  raw.remove_prefix(2);
  const auto space = raw.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  // In "* 23 EXISTS" the part before the space is 23 and passes; "* OK ready" and "* FLAGS (...)"
  // stop here.
  for (char c : raw.substr(0, space)) {
    if (c < '0' || c > '9') return false;
  }
  std::string keyword;
  for (char c : raw.substr(space + 1)) {
    if (c == '\r' || c == '\n' || c == ' ') break;
    keyword.push_back(ascii::to_upper(c));
  }
  // Other numbered data, such as "* 5 FETCH (...)", gets this far and is no mailbox change.
  return keyword == "EXISTS" || keyword == "EXPUNGE";
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::int64_t>, std::string>> get_db_uid_validity(
    db::pool::PoolHandle pool, std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("uid_validity 조회 실패: " + conn.error().text());
  auto value = db::query_int(conn->get(), kUidValiditySql, account_id);
  if (!value) co_return std::unexpected("uid_validity 조회 실패: " + value.error().text());
  // A successful read may still hold no value; fetch_locked treats that as a mismatch with the
  // session.
  co_return *value;
}

asio::awaitable<std::expected<std::string, std::string>> get_inbox_id(db::pool::PoolHandle pool,
                                                                      std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected("INBOX 조회 실패: " + conn.error().text());
  auto ids = db::query_texts(conn->get(), kInboxIdSql, account_id);
  if (!ids) co_return std::unexpected("INBOX 조회 실패: " + ids.error().text());
  // The name match ignores case, so rows named INBOX and Inbox would both be found. That is an
  // error rather than a pick of either.
  if (ids->size() != 1) {
    co_return std::unexpected(std::string("INBOX 조회 실패: ") + (ids->empty() ? "no row" : "more than one row"));
  }
  co_return std::move(ids->front());
}

asio::awaitable<bool> wait_for_inbox_row(db::pool::PoolHandle pool, std::string account_id, rt::CancellationToken cancel,
                                         ReconnectSignal& signal, rt::Notify& written) {
  bool logged = false;
  for (;;) {
    if (cancel.is_cancelled()) co_return false;
    // Taken before the look at the table, so that a write landing between that read and the wait
    // below can still be noticed.
    const auto ticket = written.ticket();
    const bool present = co_await has_inbox_row(pool, account_id);
    if (present) co_return true;
    if (!logged) {
      logging::info(kIdleTarget, "[IDLE] INBOX 폴더 행 없음 — 폴더 목록 저장 대기: {}", account_id);
      logged = true;
    }
    const auto woke = co_await rt::select(cancel.cancelled(), signal.notify.notified(), written.notified(ticket));
    if (woke[1]) (void)signal.take_request();
  }
}

asio::awaitable<bool> refresh_badges_and_emit(db::pool::PoolHandle pool, std::string account_id,
                                              std::string folder_id, rt::CancellationToken cancel,
                                              const platform::AppHandle* app, std::int64_t* server_rows) {
  if (server_rows != nullptr) {
    auto followed = co_await storage::sync_state::follow_server_rows(pool, folder_id, *server_rows);
    // On failure the caller's old count stays, so a later call still measures from the same
    // starting point.
    if (followed) *server_rows = *followed;
    else logging::warn(kIdleTarget, "[IDLE] 폴더 total 갱신 실패 folder={}: {}", folder_id, followed.error());
  }
  (void)co_await storage::sync_state::refresh_folder_badges(pool, folder_id);
  // The recount is already done at this point; cancellation only holds back the event.
  if (cancel.is_cancelled()) co_return false;
  if (app) {
    nlohmann::ordered_json extra = {{"phase", "mailbox_synced"}, {"folder_id", folder_id}};
    platform::emit_scoped_on_handle_with(*app, "mail", account_id, std::move(extra));
  }
  co_return true;
}

bool drain_mailbox_changes(imap_client::ImapSession& session) {
  bool changed = false;
  // Takes the whole queue, so responses of other kinds are discarded along with the ones looked
  // for.
  for (const auto& response : session.take_unsolicited()) {
    if (is_mailbox_change(response)) changed = true;
  }
  return changed;
}

}  // namespace brimlet::mail::idle
