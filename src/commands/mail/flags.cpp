#include "commands/mail/flags.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "account/sync_profile.h"
#include "commands/mail/lookups.h"
#include "logging/log.h"
#include "mail/storage/bodies.h"
#include "mail/storage/flag_writes.h"
#include "mail/storage/records.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::flags";

IpcError query_failed(std::string detail) {
  return IpcError::database_with_detail("error.database.query_failed", std::move(detail));
}
IpcError from_text(std::string text) {
  auto keyed = error::split_keyed_message(std::move(text));
  return keyed.detail ? IpcError::internal_with_detail(keyed.key, *keyed.detail) : IpcError::internal(keyed.key);
}

// Whether any membership (or, without one, the message row) would change its read state.
asio::awaitable<std::expected<bool, std::string>> read_would_change(db::pool::PoolHandle pool, std::string message_id,
                                                                    bool value, bool row_is_read) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_read <> ? THEN 1 ELSE 0 END), 0) FROM message_bridge WHERE "
      "message_id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(value, message_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  const std::int64_t bridges = stmt->column_int(0);
  const std::int64_t differing = stmt->column_int(1);
  if (bridges > 0) co_return differing > 0;
  co_return row_is_read != value;
}
}  // namespace

std::string_view flag_name(Flag flag) noexcept { return flag == Flag::seen ? "Seen" : "Flagged"; }

std::string flags_json_with(const std::optional<std::string>& flags, std::string_view name, bool on) {
  return storage::edit_flag_list(flags, name, on, false);
}

asio::awaitable<std::expected<void, IpcError>> set_message_flag_local(const OrganiseContext& ctx,
                                                                      std::string message_id, Flag flag, bool value,
                                                                      FlagSideEffects& effects) {
  auto message = co_await storage::get_message_metadata(ctx.pool, message_id);
  if (!message) co_return std::unexpected(message.error());
  const std::string& account = message->account_id;
  auto cached = effects.gmail_accounts.find(account);
  if (cached == effects.gmail_accounts.end()) {
    auto is_gmail = co_await account::manager::try_is_gmail_account(ctx.pool, account);
    if (!is_gmail) co_return std::unexpected(query_failed(is_gmail.error().text()));
    cached = effects.gmail_accounts.emplace(account, *is_gmail).first;
  }
  const bool gmail = cached->second;
  std::optional<std::string> remote_id;
  if (gmail) {
    auto remote = co_await gmail_remote_id(ctx.pool, message_id);
    if (!remote) co_return std::unexpected(query_failed(remote.error()));
    remote_id = std::move(*remote);
  }

  bool write = true;
  if (flag == Flag::seen) {
    auto changes = co_await read_would_change(ctx.pool, message_id, value, message->is_read);
    if (!changes) co_return std::unexpected(from_text(changes.error()));
    write = *changes;
  }
  if (write) {
    const std::string name(flag_name(flag));
    if (gmail) {
      auto folders = co_await storage::update_all_bridge_flags(ctx.pool, message_id, name, value);
      if (!folders) co_return std::unexpected(from_text(folders.error()));
      if (flag == Flag::seen) effects.folders_to_recount.insert(folders->begin(), folders->end());
    } else if (!message->folder_id) {
      auto done = co_await storage::update_message_flags(ctx.pool, message_id,
                                                         flags_json_with(message->flags, name, value));
      if (!done) co_return std::unexpected(from_text(done.error()));
    } else {
      auto done = co_await storage::set_bridge_flag_local(ctx.pool, message_id, *message->folder_id, name, value);
      if (!done) co_return std::unexpected(from_text(done.error()));
      if (flag == Flag::seen) effects.folders_to_recount.insert(*message->folder_id);
    }
    effects.accounts_to_notify.insert(account);
  }
  if (!gmail) effects.accounts_to_kick[account] = false;
  else if (remote_id) effects.accounts_to_kick[account] = true;
  else logging::warn(kTarget, "[FLAGS] Gmail remote_id 없음 — 서버 push 생략 msg={}", message_id);
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<void> flush_flag_side_effects(const OrganiseContext& ctx, const FlagSideEffects& effects) {
  co_await recount_folders(ctx.pool, effects.folders_to_recount, "FLAGS");
  for (const auto& account : effects.accounts_to_notify) emit_mail_changed(ctx, account, nlohmann::json::object());
  kick_all(ctx, effects.accounts_to_kick);
}

asio::awaitable<std::expected<void, IpcError>> set_message_flag(const OrganiseContext& ctx, std::string message_id,
                                                                Flag flag, bool value) {
  FlagSideEffects effects;
  auto done = co_await set_message_flag_local(ctx, std::move(message_id), flag, value, effects);
  if (!done) co_return std::unexpected(done.error());
  co_await flush_flag_side_effects(ctx, effects);
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<std::vector<std::string>> set_messages_read(const OrganiseContext& ctx,
                                                           std::vector<std::string> message_ids, bool read) {
  logging::debug(kTarget, "[IPC set_messages_read] count={} read={}", message_ids.size(), read);
  std::vector<std::string> failed;
  if (message_ids.empty()) co_return failed;
  const auto started = std::chrono::steady_clock::now();
  FlagSideEffects effects;
  for (const auto& id : message_ids) {
    auto done = co_await set_message_flag_local(ctx, id, Flag::seen, read, effects);
    if (!done) {
      logging::warn(kTarget, "[IPC set_messages_read] 실패 msg={} err={}", id, done.error().display());
      failed.push_back(id);
    }
  }
  co_await flush_flag_side_effects(ctx, effects);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logging::info(kTarget, "[IPC set_messages_read] done failed={} elapsed_ms={}", failed.size(), elapsed);
  co_return failed;
}

}  // namespace brimlet::commands::mail
