/*
 * Decides how a message would be deleted without deleting it. Classification runs through ordered
 * rules where the first match wins: a named source folder is checked, then drafts and Outbox rows
 * that can go directly are picked out, and what remains is judged by its source folder. The
 * preflight runs the same classification over a batch, turning plans into outcomes. A memo shared
 * across the batch keeps what was learned about each source folder.
 */
#include "commands/mail/delete_classify.h"

#include <nlohmann/json.hpp>

#include "account/sync_profile.h"
#include "commands/mail/lookups.h"
#include "commands/mail/move_result.h"
#include "logging/log.h"
#include "mail/op_queue/store.h"
#include "mail/storage/bodies.h"
#include "mail/storage/folders.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::delete";


// What the Outbox rules decide for a message without the draft flag.
enum class OutboxDecision { none, hard_delete, failed_send_cleanup };

asio::awaitable<std::expected<OutboxDecision, IpcError>> classify_outbox_delete(db::pool::PoolHandle pool,
                                                                               std::string message_id,
                                                                               std::string sync_status) {
  // A message in the middle of being sent is refused outright.
  if (sync_status == "sending") co_return std::unexpected(IpcError::validation("error.mail.draft_not_editable"));
  // Other statuses leave before a connection is taken, so ordinary mail costs no query here.
  if (sync_status != "draft" && sync_status != "queued" && sync_status != "send_failed") co_return OutboxDecision::none;
  auto conn = co_await pool->acquire();
  auto failed = [](std::string_view what, const std::string& text) {
    return std::unexpected(IpcError::internal_with_detail("error.mail.delete_failed", std::string(what) + text));
  };
  const std::string_view what = sync_status == "draft" ? "drafts bridge " : "outbox bridge ";
  if (!conn) co_return failed(what, conn.error().text());
  if (sync_status == "draft") {
    // "uid IS NULL" sorts as 0 for rows with a UID, so those come first and the single row
    // returned settles the question. With UIDs 7 and NULL, row 7 is returned and the rule does not
    // apply; with NULL alone, no such Drafts copy has a UID and the row can be removed locally. No
    // row at all also means the rule does not apply.
    auto stmt = conn->get().prepare(
        "SELECT mb.uid FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id JOIN accounts a ON a.id = "
        "f.account_id WHERE mb.message_id = ? AND f.folder_type = 'drafts' AND a.provider <> 'gmail' ORDER BY mb.uid "
        "IS NULL LIMIT 1");
    if (!stmt) co_return failed(what, stmt.error().text());
    stmt->bind_all(message_id);
    auto row = stmt->step();
    if (!row) co_return failed(what, row.error().text());
    if (*row && stmt->is_null(0)) co_return OutboxDecision::hard_delete;
    co_return OutboxDecision::none;
  }
  // Counts memberships outside the Outbox, and how many of those are Drafts copies with a UID. IS
  // NOT also counts a folder whose type is NULL, which "<>" would drop. SUM over no rows is NULL,
  // hence the COALESCE.
  auto stmt = conn->get().prepare(
      "SELECT COUNT(*), COALESCE(SUM(f.folder_type = 'drafts' AND mb.uid IS NOT NULL), 0) FROM message_bridge mb JOIN "
      "folders f ON f.id = mb.folder_id WHERE mb.message_id = ? AND f.folder_type IS NOT 'outbox'");
  if (!stmt) co_return failed(what, stmt.error().text());
  stmt->bind_all(message_id);
  auto row = stmt->step();
  if (!row) co_return failed(what, row.error().text());
  const std::int64_t outside = stmt->column_int(0);
  const std::int64_t server_drafts = stmt->column_int(1);
  if (outside == 0) co_return OutboxDecision::hard_delete;
  // Clean-up applies only when each outside membership is a server draft: 2 of 2 qualifies, 1 of 2
  // does not. A queued message never takes this path.
  if (sync_status == "send_failed" && server_drafts == outside) co_return OutboxDecision::failed_send_cleanup;
  co_return OutboxDecision::none;
}

// A draft that never reached the server: no Drafts membership with a UID.
asio::awaitable<std::expected<bool, IpcError>> draft_has_server_copy(db::pool::PoolHandle pool,
                                                                    std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.mail.delete_failed", conn.error().text()));
  // One Drafts membership with a UID is enough; a row whose UID is still NULL does not count as a
  // server copy.
  auto found = db::query_bool(conn->get(),
                              "SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE "
                              "mb.message_id = ? AND f.folder_type = 'drafts' AND mb.uid IS NOT NULL LIMIT 1",
                              message_id);
  if (!found) co_return std::unexpected(IpcError::database_with_detail("error.mail.delete_failed", found.error().text()));
  co_return *found;
}
}  // namespace

// A missing message_id throws. The optional fields are reset first, so a reused object keeps
// nothing from before, and null reads the same as absent.
void from_json(const nlohmann::json& in, DeleteItem& out) {
  out.message_id = in.at("message_id").get<std::string>();
  out.source_folder_id.reset();
  if (auto it = in.find("source_folder_id"); it != in.end() && !it->is_null()) out.source_folder_id = it->get<std::string>();
  out.permanent = false;
  if (auto it = in.find("permanent"); it != in.end() && !it->is_null()) out.permanent = it->get<bool>();
}

std::string_view delete_outcome_text(DeleteOutcome outcome) noexcept {
  switch (outcome) {
    case DeleteOutcome::trashed: return "trashed";
    case DeleteOutcome::hard_deleted: return "hard_deleted";
    case DeleteOutcome::permanently_deleted: return "permanently_deleted";
  }
  return "trashed";
}

// Both HardDelete and FailedSendCleanup report as hard_deleted.
DeleteOutcome outcome_of(const DeletePlan& plan) noexcept {
  if (std::holds_alternative<TrashPlan>(plan)) return DeleteOutcome::trashed;
  if (std::holds_alternative<PermanentPlan>(plan)) return DeleteOutcome::permanently_deleted;
  return DeleteOutcome::hard_deleted;
}

void to_json(nlohmann::ordered_json& out, const DeletePreflightResult& result) {
  out = nlohmann::ordered_json::object();
  out["message_id"] = result.message_id;
  out["outcome"] = result.outcome ? nlohmann::ordered_json(delete_outcome_text(*result.outcome)) : nullptr;
  out["error"] = error_json(result.error);
}

void to_json(nlohmann::ordered_json& out, const BulkDeletePreflight& counts) {
  out = nlohmann::ordered_json::object();
  out["resolved_messages"] = counts.resolved_messages;
  out["trashed"] = counts.trashed;
  out["permanent"] = counts.permanent;
  out["errors"] = counts.errors;
}

// The returned pointer refers into the memo and must not outlive it. Failures are not stored, so
// the next item naming that folder tries again.
asio::awaitable<std::expected<const SourceFolderMemo::Entry*, IpcError>> SourceFolderMemo::load(
    db::pool::PoolHandle pool, std::string folder_id) {
  if (auto found = entries_.find(folder_id); found != entries_.end()) co_return &found->second;
  auto folder = co_await storage::get_folder(pool, folder_id);
  if (!folder) co_return std::unexpected(IpcError::from_keyed(folder.error()));
  if (!*folder) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  Entry entry;
  entry.is_trash = (*folder)->folder_type == "trash";
  // Pending ids are loaded only for a trash folder; for other folders the set stays empty and
  // blocks nothing.
  if (entry.is_trash) {
    auto pending = co_await ::brimlet::mail::op_queue::pending_trash_append_ids(pool, (*folder)->account_id, folder_id);
    if (!pending) co_return std::unexpected(IpcError::database_with_detail("error.mail.delete_failed", pending.error()));
    entry.pending_ids = std::move(*pending);
  }
  auto inserted = entries_.emplace(folder_id, std::move(entry)).first;
  co_return &inserted->second;
}

asio::awaitable<std::expected<DeletePlan, IpcError>> classify_delete(db::pool::PoolHandle pool,
                                                                     const storage::Message& message,
                                                                     std::string message_id,
                                                                     std::optional<std::string> source_folder_id,
                                                                     bool permanent, SourceFolderMemo& memo) {
  // A folder the message is not in is a stale or forged request, whichever way the message would go.
  if (source_folder_id) {
    // Passes no folder of the message's own, so the folder named in the request is what gets
    // tested.
    auto named = co_await resolve_source_folder(pool, message_id, source_folder_id, std::nullopt);
    if (!named) co_return std::unexpected(IpcError::from_database_failure(named.error()));
    if (!*named) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  }
  // The plan carries the draft id because the copy on Gmail has to go as well. The permanent flag
  // plays no part until the source folder is known.
  if (message.is_draft && message.gmail_draft_id) co_return HardDelete{message.gmail_draft_id};
  // A draft that has a server copy falls through to the folder rules below.
  if (message.is_draft && message.sync_status == "draft") {
    auto pushed = co_await draft_has_server_copy(pool, message_id);
    if (!pushed) co_return std::unexpected(pushed.error());
    if (!*pushed) co_return HardDelete{};
  }
  // Must precede the Outbox rules: a row found only in the Outbox would get a HardDelete there
  // without its draft id.
  if (!message.is_draft && message.sync_status == "send_failed" && message.gmail_draft_id)
    co_return HardDelete{message.gmail_draft_id};
  if (!message.is_draft) {
    auto outbox = co_await classify_outbox_delete(pool, message_id, message.sync_status);
    if (!outbox) co_return std::unexpected(outbox.error());
    if (*outbox == OutboxDecision::hard_delete) co_return HardDelete{};
    if (*outbox == OutboxDecision::failed_send_cleanup) co_return FailedSendCleanup{};
  }

  auto source = co_await resolve_source_folder(pool, message_id, source_folder_id, message.folder_id);
  if (!source) co_return std::unexpected(IpcError::from_database_failure(source.error()));
  if (!*source) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  const std::string folder_id = **source;
  auto entry = co_await memo.load(pool, folder_id);
  if (!entry) co_return std::unexpected(entry.error());
  // Checked before the permanent flag, so even a permanent delete is refused while the trash copy
  // still waits to be saved on the server.
  if ((*entry)->pending_ids.contains(message_id)) {
    logging::info(kTarget, "[DELETE] 휴지통 사본 서버 저장 대기 중 — 삭제 거부 msg={} folder={}", message_id, folder_id);
    co_return std::unexpected(IpcError::validation("error.mail.pending_server_save"));
  }
  // Deleting from trash is permanent even when the request did not ask for it.
  if (permanent || (*entry)->is_trash) co_return PermanentPlan{folder_id};
  // Drafts with a Gmail id have already returned above, so what continues past this line is a
  // draft without one.
  if (!message.is_draft || message.gmail_draft_id) co_return TrashPlan{folder_id};

  // A draft copy in a Gmail account without a draft id: its Drafts label cannot be trashed like a message.
  auto gmail = co_await account::manager::try_is_gmail_account(pool, message.account_id);
  if (!gmail) co_return std::unexpected(IpcError::from_database_failure(gmail.error().text()));
  if (!*gmail) co_return TrashPlan{folder_id};
  auto folder = co_await storage::get_folder(pool, folder_id);
  if (!folder) co_return std::unexpected(IpcError::from_keyed(folder.error()));
  if (!*folder) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  // Only the Drafts folder calls for the permanent route; the same draft named from another folder
  // goes to trash.
  if ((*folder)->folder_type == "drafts") co_return PermanentPlan{folder_id};
  co_return TrashPlan{folder_id};
}

asio::awaitable<std::vector<DeletePreflightResult>> preflight_delete(db::pool::PoolHandle pool,
                                                                     std::vector<DeleteItem> items) {
  // Shared by the whole batch: 50 items from one folder load its entry once. Pending ids are
  // therefore as they stood at that first load.
  SourceFolderMemo memo;
  std::vector<DeletePreflightResult> out;
  out.reserve(items.size());
  for (auto& item : items) {
    // Starts with neither outcome nor error, and exactly one is filled in. A failing item does not
    // end the loop, so results match the items in number and order, duplicates included.
    DeletePreflightResult result{item.message_id, std::nullopt, std::nullopt};
    auto message = co_await storage::get_message_metadata(pool, item.message_id);
    if (!message) {
      result.error = message.error();
    } else {
      auto plan = co_await classify_delete(pool, *message, item.message_id, item.source_folder_id, item.permanent, memo);
      if (plan) result.outcome = outcome_of(*plan);
      else result.error = plan.error();
    }
    out.push_back(std::move(result));
  }
  co_return out;
}

}  // namespace brimlet::commands::mail
