/*
 * Changes Gmail labels in the local database and queues the matching server changes, both in one
 * immediate transaction, so neither is stored without the other when a step fails.
 * set_message_labels reads the account's catalogue of user labels, compares each message's present
 * labels with the wanted ones, and gathers messages with the same change into shared queue
 * operations. set_message_important does the same for one message and the IMPORTANT label. Both
 * first refuse accounts that are not Gmail and check the message's owner inside the transaction.
 * Mail-changed events and the queue kick come after the commit, so they never announce rolled-back
 * work.
 */
#include "commands/mail/labels.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

#include "account/sync_profile.h"
#include "commands/mail/lookups.h"
#include "logging/log.h"
#include "mail/op_queue/store.h"
#include "mail/storage/folders.h"
#include "mail/storage/gmail.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
namespace op_queue = ::brimlet::mail::op_queue;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::labels";
using LabelKey = std::pair<std::vector<std::string>, std::vector<std::string>>;  // (add, remove) Gmail label ids

// Shared by the label path for database failures; the cause travels as detail beside the message
// key.
IpcError apply_failed(std::string text) {
  return IpcError::database_with_detail("error.mail.labels_apply_failed", std::move(text));
}

// Keeps just the folders whose folder_type is NULL. System folders are therefore unknown to the
// catalogue and cannot be set through set_message_labels.
std::expected<LabelCatalogue, std::string> read_catalogue(db::Connection& conn, const std::string& account_id) {
  auto stmt = conn.prepare("SELECT id, full_path, folder_type FROM folders WHERE account_id = ?");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id);
  LabelCatalogue out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    if (!stmt->is_null(2)) continue;
    out.emplace(stmt->column_text(0), stmt->column_text(1));
  }
  return out;
}

struct LabelApplyOutcome {
  // One per assignment, in the order of the request, also for messages whose labels did not
  // change.
  std::vector<LabelAssignment> items;
  // Ids of folders that gained or lost a message, which are the ones to recount after the commit.
  std::set<std::string> touched;
  // Queue operations written, not messages; zero means there is nothing to kick.
  std::uint64_t queued = 0;
};

// Works in two passes: the first writes each message's local change and files it under its label
// change, the second turns each group into queue operations. It neither commits nor rolls back; on
// an error the caller must drop the whole transaction, since earlier messages may already be
// written.
std::expected<LabelApplyOutcome, IpcError> apply_message_labels_in_tx(db::Connection& conn,
                                                                       const std::string& account_id,
                                                                       const std::vector<LabelAssignment>& assignments,
                                                                       const LabelCatalogue& catalogue) {
  LabelApplyOutcome out;
  // Keyed by the change itself, so messages that gain and lose the same labels share one entry. If
  // two messages both add X and a third adds X and removes Y, there are two groups, of two and
  // one.
  std::map<LabelKey, std::vector<op_queue::GmailLabelItem>> groups;
  auto previous_stmt = conn.prepare(
      "SELECT f.id, f.folder_type FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = "
      "? AND f.account_id = ?");
  if (!previous_stmt) return std::unexpected(apply_failed(previous_stmt.error().text()));
  // Translates folder ids to Gmail label ids and sorts them, so the group key does not depend on
  // folder order. Folders outside the catalogue are dropped.
  auto to_labels = [&](const std::vector<std::string>& folders) {
    std::vector<std::string> labels;
    for (const auto& folder : folders)
      if (auto it = catalogue.find(folder); it != catalogue.end()) labels.push_back(it->second);
    std::sort(labels.begin(), labels.end());
    return labels;
  };
  for (const auto& assignment : assignments) {
    const std::string& id = assignment.message_id;
    // Checked before this message is read or written; one message of another account fails the
    // whole request.
    if (auto owned = ensure_message_owned_in_tx(conn, account_id, id, "error.mail.labels_apply_failed"); !owned)
      return std::unexpected(owned.error());
    std::vector<std::string> previous;
    (void)previous_stmt->reset();
    // Bound anew for each message. SQLite refuses to bind a statement that has been stepped and
    // not reset, hence the reset just before.
    previous_stmt->bind_all(id, account_id);
    while (true) {
      auto row = previous_stmt->step();
      if (!row) return std::unexpected(apply_failed(row.error().text()));
      if (!*row) break;
      // Only folders without a type count as user labels, the same test as in read_catalogue.
      // Inbox and other system memberships thus never end up in the remove list.
      if (previous_stmt->is_null(1)) previous.push_back(previous_stmt->column_text(0));
    }
    std::sort(previous.begin(), previous.end());
    std::vector<std::string> wanted;
    for (const auto& folder : assignment.label_folder_ids) {
      // An unknown or system folder id is skipped with a warning, and the rest of the assignment
      // still applies.
      if (!catalogue.contains(folder)) {
        logging::warn(kTarget, "[set_message_labels] 지정 가능한 라벨이 아님 — 무시 folder={} msg={}", folder, id);
        continue;
      }
      wanted.push_back(folder);
    }
    std::sort(wanted.begin(), wanted.end());
    // unique drops only neighbouring equals, so it relies on the sort before it. Without it a
    // folder requested twice would be added twice.
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    const std::unordered_set<std::string> previous_set(previous.begin(), previous.end());
    const std::unordered_set<std::string> wanted_set(wanted.begin(), wanted.end());
    // The difference both ways: with previous {A, B} and wanted {B, C}, add is {C} and remove is
    // {A}, while B is left alone. An empty wanted list removes every previous label.
    std::vector<std::string> add, remove;
    for (const auto& f : wanted)
      if (!previous_set.contains(f)) add.push_back(f);
    for (const auto& f : previous)
      if (!wanted_set.contains(f)) remove.push_back(f);
    // Recorded before the no-change exit, so the caller gets the earlier labels of unchanged
    // messages too.
    out.items.push_back({id, previous});
    if (add.empty() && remove.empty()) continue;
    if (auto written = storage::gmail::set_message_labels_local_in_tx(conn, id, add, remove); !written)
      return std::unexpected(apply_failed(written.error()));
    out.touched.insert(add.begin(), add.end());
    out.touched.insert(remove.begin(), remove.end());
    auto remote = gmail_remote_id_in_tx(conn, id);
    if (!remote) return std::unexpected(apply_failed(remote.error()));
    // A message without a remote id keeps its local change and its folders stay in touched; only
    // the server operation is left out.
    if (!*remote) {
      logging::warn(kTarget, "[set_message_labels] remote_id 없음 — 서버 반영 생략 msg={}", id);
      continue;
    }
    groups[{to_labels(add), to_labels(remove)}].push_back({id, **remote});
  }
  for (const auto& [key, items] : groups) {
    // A queue operation needs a folder. One of an added label is preferred, and a change that only
    // removes labels falls back to a removed one.
    auto folder = add_folder_of(catalogue, key.first);
    if (!folder) folder = add_folder_of(catalogue, key.second);
    if (!folder) {
      logging::warn(kTarget, "[set_message_labels] 라벨 폴더 매핑 없음 — 서버 큐 생략 count={}", items.size());
      continue;
    }
    auto written = enqueue_gmail_batch_labels_in_tx(conn, account_id, *folder, items, key.first, key.second, std::nullopt);
    if (!written) return std::unexpected(apply_failed(written.error()));
    logging::info(kTarget, "[set_message_labels] Gmail 라벨 변경 큐 count={} ops={} add={} remove={}", items.size(),
                  *written, nlohmann::json(key.first).dump(), nlohmann::json(key.second).dump());
    out.queued += *written;
  }
  return out;
}
}  // namespace

// Meant to run inside the caller's write transaction, so the owner cannot change between this
// check and the write. error_key names the caller's own failure for a database error; a mismatch
// has the same key for every caller.
std::expected<void, IpcError> ensure_message_owned_in_tx(db::Connection& conn, const std::string& account_id,
                                                         const std::string& message_id, const std::string& error_key) {
  auto owner = db::query_texts(conn, "SELECT account_id FROM messages WHERE id = ?", message_id);
  if (!owner) return std::unexpected(IpcError::database_with_detail(error_key, owner.error().text()));
  if (owner->empty() || owner->front() == account_id) return {};
  logging::warn(kTarget, "[IPC mail] 메시지/계정 불일치 msg={} account={} owner={}", message_id, account_id,
                owner->front());
  return std::unexpected(IpcError::validation_with_detail(
      "error.mail.message_account_mismatch",
      "message=" + message_id + " account=" + account_id + " owner=" + owner->front()));
}

// A reverse lookup, since the catalogue is keyed by folder id. The order of label_ids decides; if
// two folders share a label id, the smaller folder id wins because the map is ordered.
std::optional<std::string> add_folder_of(const LabelCatalogue& catalogue, const std::vector<std::string>& label_ids) {
  for (const auto& label : label_ids)
    for (const auto& [folder, path] : catalogue)
      if (path == label) return folder;
  return std::nullopt;
}

namespace {

// Labels are Gmail's: another account is refused, and an id that names no account is not found.
asio::awaitable<std::optional<IpcError>> refuse_unless_gmail(const OrganiseContext& ctx, const std::string& account_id,
                                                             std::string_view command, std::string_view key) {
  // The result is the refusal itself: nullopt lets the caller go on, a value is the error to
  // return.
  auto provider = co_await account::manager::try_provider_of(ctx.pool, account_id);
  if (!provider) co_return IpcError::from_database_failure(provider.error().text());
  if (!*provider) co_return IpcError::not_found("error.account.not_found");
  if (**provider == "gmail") co_return std::nullopt;
  logging::warn(kTarget, "[IPC {}] Gmail 계정 아님 — 거부 account={}", command, account_id);
  co_return IpcError::validation(std::string(key));
}

}  // namespace

asio::awaitable<std::expected<std::vector<LabelAssignment>, IpcError>> set_message_labels(
    const OrganiseContext& ctx, std::string account_id, std::vector<LabelAssignment> assignments) {
  logging::debug(kTarget, "[IPC set_message_labels] account={} count={}", account_id, assignments.size());
  if (assignments.empty()) co_return std::vector<LabelAssignment>{};
  auto refused = co_await refuse_unless_gmail(ctx, account_id, "set_message_labels", "error.mail.labels_gmail_only");
  if (refused) co_return std::unexpected(std::move(*refused));
  // Filled in a scope of its own, so the connection is given back before the transaction is
  // requested from the same pool.
  LabelCatalogue catalogue;
  {
    auto conn = co_await ctx.pool->acquire();
    if (!conn) co_return std::unexpected(apply_failed(conn.error().text()));
    auto read = read_catalogue(conn->get(), account_id);
    if (!read) co_return std::unexpected(apply_failed(read.error()));
    catalogue = std::move(*read);
  }
  // An immediate transaction takes SQLite's write lock at the start, so the labels read as
  // previous cannot be changed by another writer before the new ones are stored.
  auto tx = co_await db::pool::begin_immediate(ctx.pool);
  if (!tx) co_return std::unexpected(apply_failed(tx.error().text()));
  auto applied = apply_message_labels_in_tx(tx->conn(), account_id, assignments, catalogue);
  if (!applied) {
    logging::warn(kTarget, "[set_message_labels] 적용 실패 — 전체 롤백 err={}", applied.error().display());
    tx->rollback();
    co_return std::unexpected(applied.error());
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(apply_failed(committed.error().text()));
  // Done after the commit, so the counts are taken from the stored memberships.
  co_await recount_folders(ctx.pool, applied->touched, "set_message_labels");
  if (!applied->touched.empty()) emit_mail_changed(ctx, account_id, nlohmann::json::object());
  if (applied->queued > 0) kick_all(ctx, KickAccounts{{account_id, true}});
  logging::info(kTarget, "[set_message_labels] done count={} touched={} ops={}", assignments.size(),
                applied->touched.size(), applied->queued);
  co_return std::move(applied->items);
}

asio::awaitable<std::expected<void, IpcError>> set_message_important(const OrganiseContext& ctx, std::string account_id,
                                                                     std::string message_id, bool important) {
  logging::debug(kTarget, "[IPC set_message_important] account={} msg={} important={}", account_id, message_id,
                 important);
  auto failed = [](std::string text) {
    return std::unexpected(IpcError::database_with_detail("error.mail.important_toggle_failed", std::move(text)));
  };
  auto refused = co_await refuse_unless_gmail(ctx, account_id, "set_message_important", "error.mail.important_gmail_only");
  if (refused) co_return std::unexpected(std::move(*refused));
  auto folder = co_await storage::get_folder_id_by_type(ctx.pool, account_id, "important");
  if (!folder) co_return failed(folder.error());
  // Without the important folder there is no local membership to write, so the call ends before a
  // transaction is opened.
  if (!*folder) {
    logging::warn(kTarget, "[IPC set_message_important] 라벨 동기화 전 — important 폴더 없음 account={}", account_id);
    co_return std::unexpected(IpcError::not_found("error.mail.important_folder_missing"));
  }
  auto tx = co_await db::pool::begin_immediate(ctx.pool);
  if (!tx) co_return failed(tx.error().text());
  auto& conn = tx->conn();
  if (auto owned = ensure_message_owned_in_tx(conn, account_id, message_id, "error.mail.important_toggle_failed"); !owned)
    co_return std::unexpected(owned.error());
  if (auto written = storage::gmail::set_message_important_local_in_tx(conn, message_id, **folder, important); !written)
    co_return failed(written.error());
  auto remote = gmail_remote_id_in_tx(conn, message_id);
  if (!remote) co_return failed(remote.error());
  bool queued = false;
  // As with labels, the local mark is still committed when the message has no remote id.
  if (!*remote) {
    logging::warn(kTarget, "[IPC set_message_important] remote_id 없음 — 서버 op 생략 msg={}", message_id);
  } else {
    // One list serves both directions: marking adds {IMPORTANT} and removes nothing, unmarking
    // adds nothing and removes {IMPORTANT}.
    const std::vector<std::string> label{"IMPORTANT"}, none;
    auto payload = gmail_label_payload({{message_id, **remote}}, important ? label : none, important ? none : label,
                                       std::nullopt);
    // Without a payload nothing is queued, and queued stays false so that no kick follows.
    if (payload) {
      auto id = op_queue::enqueue_in_tx(conn, account_id,
                                        op_queue::NewOp::gmail_labels(**folder, op_queue::OpKind::GmailModify, *payload));
      if (!id) co_return failed(id.error().text());
      queued = true;
    }
  }
  auto committed = tx->commit();
  if (!committed) co_return failed(committed.error().text());
  // Sent on each successful call, also when nothing was queued for the server.
  emit_mail_changed(ctx, account_id, nlohmann::json::object());
  if (queued) kick_all(ctx, KickAccounts{{account_id, true}});
  co_return std::expected<void, IpcError>{};
}

}  // namespace brimlet::commands::mail
