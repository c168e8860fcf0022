#include "account/reset.h"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "db/stats.h"
#include "logging/log.h"

namespace brimlet::account::reset {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::reset";

struct Step {
  std::string_view name;
  std::string_view sql;
};

constexpr std::string_view kMessagesFtsSql =
    "DELETE FROM messages_fts_content WHERE rowid IN ( SELECT c.rowid FROM messages_fts_content c JOIN messages m ON "
    "m.id = c.message_id WHERE m.account_id = ? )";
constexpr std::string_view kContactsFtsSql =
    "DELETE FROM contacts_fts WHERE raw_contact_id IN ( SELECT id FROM raw_contacts WHERE account_id = ? )";

// Table names reach SQL only from these constant statements. The search rows above are found through `messages`
// and `raw_contacts`, so they go first; the cascades take the rows hanging off each table below (bodies,
// attachments, memberships, contact data, ...).
constexpr Step kAccountSteps[] = {
    {"read_receipt_status_cache", "DELETE FROM read_receipt_status_cache WHERE account_id = ?"},
    {"mail_pending_ops", "DELETE FROM mail_pending_ops WHERE account_id = ?"},
    {"folders", "DELETE FROM folders WHERE account_id = ?"},
    {"messages", "DELETE FROM messages WHERE account_id = ?"},
    {"calendars", "DELETE FROM calendars WHERE account_id = ?"},
    {"events", "DELETE FROM events WHERE account_id = ?"},
    {"calendar_alerts", "DELETE FROM calendar_alerts WHERE account_id = ?"},
    {"todos", "DELETE FROM todos WHERE account_id = ?"},
    {"todo_alerts", "DELETE FROM todo_alerts WHERE account_id = ?"},
    {"address_books", "DELETE FROM address_books WHERE account_id = ?"},
    {"raw_contacts", "DELETE FROM raw_contacts WHERE account_id = ?"},
    {"contact_groups", "DELETE FROM contact_groups WHERE account_id = ?"},
    {"suggest_contacts", "DELETE FROM suggest_contacts WHERE account_id = ?"},
    // Signatures the user wrote on this device are not server data and survive.
    {"signatures", "DELETE FROM signatures WHERE account_id = ? AND source <> 'local'"},
    {"send_as_fetch_state", "DELETE FROM send_as_fetch_state WHERE account_id = ?"},
    {"gmail_send_as", "DELETE FROM gmail_send_as WHERE account_id = ?"},
    {"send_as_aliases", "DELETE FROM send_as_aliases WHERE account_id = ?"},
    {"orgchart_sync", "DELETE FROM orgchart_sync WHERE account_id = ?"},
    {"shared_contact_sync", "DELETE FROM shared_contact_sync WHERE account_id = ?"},
    {"ou_calendar_ous", "DELETE FROM ou_calendar_ous WHERE account_id = ?"},
    {"ou_calendar_sync", "DELETE FROM ou_calendar_sync WHERE account_id = ?"},
};

// The organisation data is the main account's alone.
constexpr Step kMainOnlySteps[] = {
    {"orgchart_departments", "DELETE FROM orgchart_departments"},
    {"orgchart_users", "DELETE FROM orgchart_users"},
    {"orgchart_job_titles", "DELETE FROM orgchart_job_titles"},
    {"orgchart_job_positions", "DELETE FROM orgchart_job_positions"},
    {"shared_contacts", "DELETE FROM shared_contacts"},
    {"shared_contact_categories", "DELETE FROM shared_contact_categories"},
};

// Deleted outright, not tombstoned: the account's own scope is not synchronised.
constexpr std::string_view kSettingsSql = "DELETE FROM settings WHERE scope = ? AND key NOT IN (?, ?, ?, ?)";
static_assert(std::size(kKeptSettings) == 4, "one placeholder per kept key");

}  // namespace

error::IpcError reset_failed(std::string_view step, const std::string& account_id, const db::DbError& error) {
  const auto text = error.text();
  logging::error(kTarget, "[account/reset] 초기화 실패 step={} account_id={}: {}", step, account_id, text);
  return error::IpcError::database_with_detail("error.account.reset_failed", fmt::format("{}: {}", step, text));
}

db::DbResult<std::int64_t> delete_contacts_fts_tx(db::pool::Transaction& tx, const std::string& account_id) {
  return db::execute(tx.conn(), kContactsFtsSql, account_id);
}

asio::awaitable<std::expected<void, error::IpcError>> wipe_account_data(db::pool::PoolHandle pool, std::string id,
                                                                       bool is_main) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(reset_failed("begin", id, tx.error()));
  if (auto done = db::execute(tx->conn(), kMessagesFtsSql, id); !done)
    co_return std::unexpected(reset_failed("messages_fts_content delete", id, done.error()));
  if (auto done = delete_contacts_fts_tx(*tx, id); !done)
    co_return std::unexpected(reset_failed("contacts_fts delete", id, done.error()));
  for (const auto& step : kAccountSteps) {
    if (auto done = db::execute(tx->conn(), step.sql, id); !done)
      co_return std::unexpected(reset_failed(step.name, id, done.error()));
  }
  if (is_main) {
    for (const auto& step : kMainOnlySteps) {
      if (auto done = db::execute(tx->conn(), step.sql); !done)
        co_return std::unexpected(reset_failed(step.name, id, done.error()));
    }
  }
  auto settings = db::execute(tx->conn(), kSettingsSql, "account:" + id, kKeptSettings[0], kKeptSettings[1],
                              kKeptSettings[2], kKeptSettings[3]);
  if (!settings) co_return std::unexpected(reset_failed("settings", id, settings.error()));
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(reset_failed("commit", id, committed.error()));
  logging::info(kTarget, "[account/reset] 계정 데이터 초기화 완료 account_id={} is_main={}", id, is_main);
  auto executor = co_await asio::this_coro::executor;
  db::stats::refresh_in_background(executor, pool);
  co_return std::expected<void, error::IpcError>{};
}

}  // namespace brimlet::account::reset
