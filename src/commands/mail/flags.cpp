/*
 * Changes the read or flagged state of messages in the local database and then tells the rest of
 * the program. A change runs inside a transaction and notes in a FlagSideEffects which folders to
 * recount, which accounts to notify and which to kick; only after the commit are these notes
 * merged into the caller's, and the flush acts on them at the end. The single and the bulk call
 * share set_message_flag_in_tx, the bulk one with a savepoint around each message. A transaction
 * that is rolled back leaves nothing to flush.
 */
#include "commands/mail/flags.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <unordered_set>

#include "commands/mail/lookups.h"
#include "logging/log.h"
#include "mail/storage/bodies.h"
#include "mail/storage/bridges.h"
#include "mail/storage/flag_writes.h"
#include "mail/storage/records.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::flags";
// Messages of one set_messages_read transaction; each has a savepoint of its own.
constexpr std::size_t kReadGroup = 250;

// Whether any membership (or, without one, the message row) would change its read state.
std::expected<bool, std::string> read_would_change(db::Connection& conn, const std::string& message_id, bool value,
                                                   bool row_is_read) {
  // The placeholders bind in text order: the wanted state, then the message. SUM over no rows is
  // NULL, hence the COALESCE. With three memberships of which two are unread, marking as read
  // gives 3 and 2, so there is something to change.
  auto stmt = conn.prepare(
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_read <> ? THEN 1 ELSE 0 END), 0) FROM message_bridge WHERE "
      "message_id = ?");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(value, message_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().text());
  const std::int64_t bridges = stmt->column_int(0);
  const std::int64_t differing = stmt->column_int(1);
  // The message row decides only when there is no membership at all; otherwise it is not looked
  // at.
  if (bridges > 0) return differing > 0;
  return row_is_read != value;
}

std::expected<bool, IpcError> is_gmail_on(db::Connection& conn, const std::string& account_id,
                                          FlagSideEffects& effects) {
  if (auto cached = effects.gmail_accounts.find(account_id); cached != effects.gmail_accounts.end())
    return cached->second;
  auto provider = db::query_texts(conn, "SELECT provider FROM accounts WHERE id = ?", account_id);
  if (!provider) return std::unexpected(IpcError::from_database_failure(provider.error().text()));
  // An account without a row counts as not Gmail, and that answer is cached like the other. A
  // failed query is not cached.
  const bool gmail = !provider->empty() && provider->front() == "gmail";
  effects.gmail_accounts.emplace(account_id, gmail);
  return gmail;
}

// One message's change on the caller's open transaction; what the flush must do is added only on success.
std::expected<void, IpcError> set_message_flag_in_tx(db::Connection& conn, const std::string& message_id, Flag flag,
                                                     bool value, FlagSideEffects& effects) {
  auto message = storage::get_message_metadata_on(conn, message_id);
  if (!message) return std::unexpected(message.error());
  const std::string& account = message->account_id;
  auto gmail = is_gmail_on(conn, account, effects);
  if (!gmail) return std::unexpected(gmail.error());
  std::optional<std::string> remote_id;
  if (*gmail) {
    auto remote = gmail_remote_id_in_tx(conn, message_id);
    if (!remote) return std::unexpected(IpcError::from_database_failure(remote.error()));
    remote_id = std::move(*remote);
  }
  // Only the read state is compared first; a flagged change is written without asking whether it
  // differs.
  bool write = true;
  if (flag == Flag::seen) {
    auto changes = read_would_change(conn, message_id, value, message->is_read);
    if (!changes) return std::unexpected(IpcError::from_keyed(changes.error()));
    write = *changes;
  }
  std::vector<std::string> recount;
  if (write) {
    const std::string_view name = flag_name(flag);
    // Where the flag goes: all memberships for Gmail, the message row's own list when the message
    // has no folder, otherwise the membership in that folder. The folderless case leaves nothing
    // to recount.
    if (*gmail) {
      auto folders = storage::update_all_bridge_flags_in_tx(conn, message_id, name, value);
      if (!folders) return std::unexpected(IpcError::from_keyed(folders.error()));
      recount = std::move(*folders);
    } else if (!message->folder_id) {
      auto done = storage::update_message_flags_on(conn, message_id, flags_json_with(message->flags, name, value));
      if (!done) return std::unexpected(IpcError::from_keyed(done.error()));
    } else {
      auto done = storage::set_bridge_flag_in_tx(conn, message_id, *message->folder_id, name, value);
      if (!done) return std::unexpected(IpcError::from_keyed(done.error()));
      recount.push_back(*message->folder_id);
    }
    // A flagged change notifies the account but asks for no recount.
    if (flag == Flag::seen) effects.folders_to_recount.insert(recount.begin(), recount.end());
    effects.accounts_to_notify.insert(account);
  }
  // The kick is noted even when nothing had to be written. The value tells Gmail accounts from the
  // others; a Gmail message without a remote id adds no kick, though one noted for another message
  // of the account stays.
  if (!*gmail) effects.accounts_to_kick[account] = false;
  else if (remote_id) effects.accounts_to_kick[account] = true;
  else logging::warn(kTarget, "[FLAGS] Gmail remote_id 없음 — 서버 push 생략 msg={}", message_id);
  return {};
}

// Set and map merge move over only missing keys, so an entry known on both sides is kept once. For
// the kicks the newer value wins.
void merge(FlagSideEffects& into, FlagSideEffects from) {
  into.folders_to_recount.merge(from.folders_to_recount);
  into.accounts_to_notify.merge(from.accounts_to_notify);
  for (const auto& [account, gmail] : from.accounts_to_kick) into.accounts_to_kick[account] = gmail;
  into.gmail_accounts.merge(from.gmail_accounts);
}
}  // namespace

std::string_view flag_name(Flag flag) noexcept { return flag == Flag::seen ? "Seen" : "Flagged"; }

std::string flags_json_with(const std::optional<std::string>& flags, std::string_view name, bool on) {
  return storage::edit_flag_list(flags, name, on, false);
}

asio::awaitable<std::expected<void, IpcError>> set_message_flag_local(const OrganiseContext& ctx,
                                                                      std::string message_id, Flag flag, bool value,
                                                                      FlagSideEffects& effects) {
  auto tx = co_await storage::begin_immediate(ctx.pool);
  if (!tx) co_return std::unexpected(IpcError::from_keyed(tx.error()));
  FlagSideEffects pending;
  // The cache is copied in so that the provider is not queried again for a known account; the
  // other notes start empty and reach the caller only after the commit.
  pending.gmail_accounts = effects.gmail_accounts;
  auto done = set_message_flag_in_tx(tx->conn(), message_id, flag, value, pending);
  if (!done) co_return std::unexpected(done.error());  // the dropped transaction rolls back
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(IpcError::from_keyed(committed.error().text()));
  merge(effects, std::move(pending));
  co_return std::expected<void, IpcError>{};
}

// The recount is awaited before the first event, so a listener that reads on the event does not
// come ahead of it.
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
  auto fail_one = [&](const std::string& id, const IpcError& error) {
    logging::warn(kTarget, "[IPC set_messages_read] 실패 msg={} err={}", id, error.display());
    failed.push_back(id);
  };
  // Short transactions of a few hundred messages; a savepoint per message keeps one failure to itself.
  for (std::size_t start = 0; start < message_ids.size(); start += kReadGroup) {
    const std::size_t end = std::min(message_ids.size(), start + kReadGroup);
    auto tx = co_await storage::begin_immediate(ctx.pool);
    if (!tx) {
      // Without a transaction the whole group is reported as failed, and the next group still gets
      // its turn.
      for (std::size_t i = start; i < end; ++i) fail_one(message_ids[i], IpcError::from_keyed(tx.error()));
      continue;
    }
    auto& conn = tx->conn();
    FlagSideEffects pending;
    pending.gmail_accounts = effects.gmail_accounts;
    std::vector<std::string> changed;
    for (std::size_t i = start; i < end; ++i) {
      const std::string& id = message_ids[i];
      auto savepoint = conn.exec("SAVEPOINT flag_change");
      if (!savepoint) {
        fail_one(id, IpcError::from_database_failure(savepoint.error().text()));
        continue;
      }
      auto done = set_message_flag_in_tx(conn, id, Flag::seen, read, pending);
      // ROLLBACK TO undoes the message's writes but leaves the savepoint on the stack, so RELEASE
      // must follow before the next message opens one with the same name. pending needs no
      // undoing, as the change adds its notes after its last step that can fail; a cached provider
      // answer stays valid.
      if (!done) {
        (void)conn.exec("ROLLBACK TO flag_change");
        (void)conn.exec("RELEASE flag_change");
        fail_one(id, done.error());
        continue;
      }
      auto released = conn.exec("RELEASE flag_change");
      if (!released) {
        fail_one(id, IpcError::from_database_failure(released.error().text()));
        continue;
      }
      changed.push_back(id);
    }
    auto committed = tx->commit();
    if (!committed) {
      // A failed commit loses the whole group. The ids that failed on their own are in the list
      // already, so only those in changed are added, and pending is dropped.
      for (const auto& id : changed) fail_one(id, IpcError::from_keyed(committed.error().text()));
      continue;
    }
    merge(effects, std::move(pending));
  }
  // The answer keeps the request order whatever group a failure came from.
  if (failed.size() > 1) {
    std::vector<std::string> ordered;
    // A failed commit adds ids behind those that failed earlier: if the first of two messages went
    // through and the second did not, the list reads second, first. Walking the request restores
    // the order, and the multiset lets an id that was sent and failed twice appear twice.
    std::unordered_multiset<std::string> bad(failed.begin(), failed.end());
    for (const auto& id : message_ids)
      if (auto it = bad.find(id); it != bad.end()) {
        ordered.push_back(id);
        bad.erase(it);
      }
    failed = std::move(ordered);
  }
  co_await flush_flag_side_effects(ctx, effects);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  logging::info(kTarget, "[IPC set_messages_read] done failed={} elapsed_ms={}", failed.size(), elapsed);
  co_return failed;
}

}  // namespace brimlet::commands::mail
