/*
 * Moves messages between folders in the local database and queues the matching server work.
 * Planning gives each input position one of three fates: an answer already known, a planned move,
 * or a duplicate pointing at an earlier position. Applying then runs the planned moves in one
 * transaction, groups them by source folder for the queue, commits, and fills in the duplicates.
 * The slots, indexed like the input ids, carry the answers through both phases, so results come
 * back in input order. A refusal concerns one message, while a database failure in the transaction
 * undoes the whole batch.
 */
#include "commands/mail/move_engine.h"

#include <limits>

#include "account/sync_profile.h"
#include "commands/mail/lookups.h"
#include "logging/log.h"
#include "mail/op_queue/store.h"
#include "mail/storage/bodies.h"
#include "mail/storage/bridges.h"
#include "mail/storage/folders.h"
#include "mail/storage/gmail.h"

namespace brimlet::commands::mail {

namespace storage = ::brimlet::mail::storage;
namespace op_queue = ::brimlet::mail::op_queue;
using error::IpcError;

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail::move";

IpcError move_failed(std::string detail) { return IpcError::database_with_detail("error.mail.move_failed", std::move(detail)); }
bool is_type(const storage::Folder& folder, std::string_view type) { return folder.folder_type == type; }

// The UID a server move may address: 0 and values beyond 32 bits are no UID.
std::optional<std::uint32_t> movable_uid(std::optional<std::int64_t> uid) {
  // The bounds are inclusive: 4294967295 passes, 4294967296 and negative values give nothing. The
  // check makes the narrowing cast below lossless.
  if (!uid || *uid < 1 || *uid > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*uid);
}

// Messages leaving one source folder. `path` is that folder's full path, used as the label to
// remove, so a group must not mix folders.
struct GmailGroup {
  std::string account_id;
  std::string path;
  std::vector<op_queue::GmailLabelItem> items;
};
// Messages leaving one source folder, which become a single queued move. The folder id itself is
// the key of the map that holds the group.
struct ImapGroup {
  std::string account_id;
  std::vector<op_queue::MoveItem> items;
};
}  // namespace

asio::awaitable<std::expected<MovePlan, IpcError>> plan_moves(db::pool::PoolHandle pool,
                                                              std::vector<std::string> message_ids,
                                                              std::string target_folder_id,
                                                              std::optional<std::vector<std::string>> source_ids) {
  if (source_ids && source_ids->size() != message_ids.size()) {
    logging::warn(kTarget, "[move_messages] source_folder_ids({}) != message_ids({}) — 무시하고 대표 bridge 사용",
                  source_ids->size(), message_ids.size());
    // With lists of different lengths, entry i can't be tied to message i, so all the sources are
    // dropped and each message falls back to the folder in its metadata.
    source_ids.reset();
  }
  // The target is shared by the whole batch, so a failed read or a missing folder fails the call
  // before any message is looked at.
  auto target = co_await storage::get_folder(pool, target_folder_id);
  if (!target) co_return std::unexpected(IpcError::from_keyed(target.error()));
  if (!*target) co_return std::unexpected(IpcError::not_found("error.mail.not_found"));

  MovePlan plan;
  plan.target = std::move(**target);
  // One empty slot per input id. Positions still empty after planning belong to planned moves and
  // duplicates.
  plan.slots.resize(message_ids.size());
  // These maps live for this call and spare repeated reads when many messages share a folder or
  // account. A folder that was not found is cached too, as an empty optional.
  std::map<std::string, std::optional<storage::Folder>> folders;
  std::map<std::string, bool> gmail_accounts;
  std::map<std::string, std::set<std::string>> pending_trash;
  std::map<std::pair<std::string, std::optional<std::string>>, std::size_t> seen;

  for (std::size_t i = 0; i < message_ids.size(); ++i) {
    const std::string& id = message_ids[i];
    std::optional<std::string> requested;
    if (source_ids) requested = (*source_ids)[i];
    // The requested folder is part of the key, since one message may sit in several folders: (m1,
    // A), (m1, A), (m1, B) makes the second entry a duplicate and keeps the third as a move of its
    // own.
    auto key = std::pair{id, requested};
    if (auto first = seen.find(key); first != seen.end()) {
      logging::warn(kTarget, "[move_messages] 중복 항목 — 첫 항목의 결과를 따름 msg={} requested={}", id,
                    requested.value_or("None"));
      // The first entry's answer may not exist until the moves are applied, so just the link
      // between the two positions is kept.
      plan.duplicates.emplace_back(i, first->second);
      continue;
    }
    // Recorded before the checks below, so a repeat of a refused entry is tied to that refusal and
    // not examined again.
    seen.emplace(std::move(key), i);

    auto meta = co_await storage::get_message_metadata(pool, id);
    if (!meta) {
      logging::warn(kTarget, "[move_messages] 메시지 조회 실패 msg={} err={}", id, meta.error().display());
      plan.slots[i] = MoveItemResult::err(id, meta.error());
      continue;
    }
    auto source_id = co_await resolve_source_folder(pool, id, requested, meta->folder_id);
    // A failed lookup ends the whole call; a membership that is merely absent refuses this one
    // message.
    if (!source_id) co_return std::unexpected(IpcError::from_database_failure(source_id.error()));
    if (!*source_id) {
      logging::warn(kTarget, "[move_messages] source bridge 없음 msg={} requested={}", id, requested.value_or("None"));
      plan.slots[i] = MoveItemResult::err(id, IpcError::not_found("error.mail.not_found"));
      continue;
    }
    // The message is already where it should go. It is answered here and gets no planned move, so
    // nothing is written or queued for it.
    if (**source_id == plan.target.id) {
      plan.slots[i] = MoveItemResult::ok(id, MoveStatus::unchanged, **source_id, true, std::nullopt);
      continue;
    }
    auto cached = folders.find(**source_id);
    if (cached == folders.end()) {
      auto loaded = co_await storage::get_folder(pool, **source_id);
      if (!loaded) co_return std::unexpected(IpcError::from_keyed(loaded.error()));
      cached = folders.emplace(**source_id, std::move(*loaded)).first;
    }
    if (!cached->second) {
      logging::warn(kTarget, "[move_messages] source 폴더 없음 msg={}", id);
      plan.slots[i] = MoveItemResult::err(id, IpcError::not_found("error.mail.not_found"));
      continue;
    }
    const storage::Folder& source = *cached->second;
    // Queued operations belong to one account, and applying relies on source and target sharing
    // it, so a move across accounts is refused here.
    if (source.account_id != plan.target.account_id) {
      logging::warn(kTarget, "[MOVE] 계정 간 이동 거부 from={}({}) to={}({})", source.id, source.account_id,
                    plan.target.id, plan.target.account_id);
      plan.slots[i] = MoveItemResult::err(id, IpcError::validation("error.mail.move_failed"));
      continue;
    }
    // A trash copy listed as still waiting to be saved on the server can't be moved yet. The ids
    // are loaded once per trash folder, and applying repeats this check inside its transaction.
    if (is_type(source, "trash")) {
      auto pending = pending_trash.find(source.id);
      if (pending == pending_trash.end()) {
        auto ids = co_await op_queue::pending_trash_append_ids(pool, source.account_id, source.id);
        if (!ids) co_return std::unexpected(move_failed(ids.error()));
        pending = pending_trash.emplace(source.id, std::move(*ids)).first;
      }
      if (pending->second.contains(id)) {
        logging::info(kTarget, "[move_messages] 휴지통 사본 서버 저장 대기 중 — 이동 거부 msg={}", id);
        plan.slots[i] = MoveItemResult::err(id, IpcError::validation("error.mail.pending_server_save"));
        continue;
      }
    }
    auto gmail = gmail_accounts.find(source.account_id);
    if (gmail == gmail_accounts.end()) {
      auto is_gmail = co_await account::manager::try_is_gmail_account(pool, source.account_id);
      if (!is_gmail) co_return std::unexpected(IpcError::from_database_failure(is_gmail.error().text()));
      gmail = gmail_accounts.emplace(source.account_id, *is_gmail).first;
    }
    // The source folder is copied into the plan, which must outlive the local cache. The index
    // ties the later answer back to its input slot.
    plan.planned.push_back(PlannedMove{source, id, meta->message_id, i, gmail->second});
  }
  // The ids are moved out after the loop because `id` refers into this vector while it runs.
  plan.message_ids = std::move(message_ids);
  co_return plan;
}

// Takes the plan by value, as it fills the plan's slots and moves the results out of them at the
// end.
MoveCall apply_moves(db::pool::PoolHandle pool, MovePlan plan) {
  LocalMoveOutcome out;
  out.account_id = plan.target.account_id;
  const storage::Folder& target = plan.target;

  // When planning settled everything, no transaction is opened and just the answers are assembled
  // below.
  if (!plan.planned.empty()) {
    // The re-checks, the membership changes and the queue inserts share this transaction, so a
    // local move and the server operation queued for it are kept or undone together.
    auto tx = co_await storage::begin_immediate(pool);
    if (!tx) co_return std::unexpected(move_failed(tx.error()));
    auto& conn = tx->conn();
    // Any failure below drops the transaction (a rollback) before the whole call fails.
    auto abort = [&](std::string text) {
      tx->rollback();
      return std::unexpected(move_failed(std::move(text)));
    };
    // Starts empty and is filled through the transaction's connection. The planning phase's sets
    // may be out of date by now and are not reused.
    std::map<std::string, std::set<std::string>> pending_trash;
    std::map<std::string, GmailGroup> gmail_groups;
    std::map<std::string, ImapGroup> imap_groups;
    // Prepared once and run for each planned move, hence the reset before each new binding.
    auto bridge_uid = conn.prepare("SELECT uid FROM message_bridge WHERE message_id = ? AND folder_id = ?");
    if (!bridge_uid) co_return abort(bridge_uid.error().text());

    for (const PlannedMove& p : plan.planned) {
      const std::string& id = p.message_id;
      const storage::Folder& source = p.source;
      if (is_type(source, "trash")) {
        auto pending = pending_trash.find(source.id);
        if (pending == pending_trash.end()) {
          auto ids = op_queue::pending_trash_append_ids(conn, source.account_id, source.id);
          if (!ids) co_return abort(ids.error());
          pending = pending_trash.emplace(source.id, std::move(*ids)).first;
        }
        if (pending->second.contains(id)) {
          logging::info(kTarget, "[move_messages] 분류 뒤 휴지통 사본이 저장 대기가 됨 — 이동 거부 msg={}", id);
          plan.slots[p.index] = MoveItemResult::err(id, IpcError::validation("error.mail.pending_server_save"));
          continue;
        }
      }
      (void)bridge_uid->reset();
      bridge_uid->bind_all(id, source.id);
      auto row = bridge_uid->step();
      if (!row) co_return abort(row.error().text());
      // The message left the source folder after planning. Nothing has been written for it yet, so
      // it can be refused alone while the rest of the batch goes on.
      if (!*row) {
        logging::warn(kTarget, "[move_messages] 분류 뒤 source bridge 사라짐 msg={} folder={}", id, source.id);
        plan.slots[p.index] = MoveItemResult::err(id, IpcError::not_found("error.mail.not_found"));
        continue;
      }
      // The UID is read before the statement is reset and before the membership is changed below;
      // the server move needs the value that belonged to the source folder.
      const std::optional<std::int64_t> uid = bridge_uid->column_optional_int(0);
      (void)bridge_uid->reset();

      // The folders a Gmail message was in are listed before the upsert, so the result describes
      // the state prior to the move. Other accounts leave this empty.
      std::optional<std::vector<std::string>> prior;
      if (p.is_gmail) {
        auto folders = storage::gmail::list_message_folder_ids_in_tx(conn, target.account_id, id);
        if (!folders) co_return abort(folders.error());
        prior = std::move(*folders);
      }
      // The all-mail folder is no label, and the label filter drops it from removals. A move out
      // of it therefore asks to keep the source membership, matching what the queued change does
      // on the server.
      const bool keep_source = source.full_path == storage::gmail::kAllMailLabel;
      auto existed = storage::upsert_bridge_from_in_tx(conn, id, source.id, target.id, keep_source);
      if (!existed) {
        logging::warn(kTarget, "[move_messages] bridge 이동 실패 — 롤백 msg={} err={}", id, existed.error());
        co_return abort(existed.error());
      }
      // This answer stands only if the commit succeeds: an abort later in the loop returns an
      // error and discards the slots with the plan.
      plan.slots[p.index] = MoveItemResult::ok(id, MoveStatus::moved, source.id, *existed, std::move(prior));
      out.touched_folder_ids.insert(source.id);

      // With a local folder on either side the move ends here, with no server operation queued.
      if (target.is_local || source.is_local) continue;
      if (p.is_gmail) {
        // Leaving the inbox, or entering junk or trash, also clears other memberships of a Gmail
        // message. The folders reported back join the touched set so that their counts are
        // refreshed too.
        if (is_type(source, "inbox") || is_type(target, "junk") || is_type(target, "trash")) {
          auto removed = storage::archive_message_bridges_gmail_in_tx(conn, id);
          if (!removed) {
            logging::warn(kTarget, "[move_messages] sibling bridge 정리 실패 — 롤백 msg={} err={}", id, removed.error());
            co_return abort(removed.error());
          }
          out.touched_folder_ids.insert(removed->begin(), removed->end());
        }
        auto remote = gmail_remote_id_in_tx(conn, id);
        if (!remote) co_return abort(remote.error());
        // Without a Gmail id the server can't be told which message to change. The local move
        // stays and the answer remains "moved".
        if (!*remote) {
          logging::warn(kTarget, "[move_messages] Gmail remote id 없음 — 서버 이동에서 제외 msg={}", id);
          continue;
        }
        auto& group = gmail_groups[source.id];
        if (group.items.empty() && group.account_id.empty()) {
          group.account_id = source.account_id;
          group.path = source.full_path;
        }
        group.items.push_back({id, **remote});
      } else {
        // With neither a UID nor a Message-ID stored, there is nothing to name the message by on
        // the server, so it is left out of the queue while its local move stays.
        if (!uid && !p.header_message_id) {
          logging::warn(kTarget, "[move_messages] UID도 Message-ID도 없음 — 서버 이동에서 제외 msg={}", id);
          continue;
        }
        auto& group = imap_groups[source.id];
        if (group.account_id.empty()) group.account_id = source.account_id;
        // A UID outside the usable range is passed as absent. The Message-ID goes along in either
        // case, whether or not there is a UID.
        group.items.push_back({id, movable_uid(uid), p.header_message_id});
      }
    }

    for (auto& [folder_id, group] : gmail_groups) {
      // Planning admitted just sources in the target's account, so the fallback names the same
      // account.
      const std::string account = group.account_id.empty() ? target.account_id : group.account_id;
      // The path is the label to take away. Without it no change is queued for this group, though
      // its local moves are still committed.
      if (group.path.empty()) {
        logging::warn(kTarget, "[MOVE bulk] source 폴더 경로 없음 — Gmail 큐 생략 folder={}", folder_id);
        continue;
      }
      const std::vector<std::string> add{target.full_path};
      const std::vector<std::string> remove{group.path};
      // The filters behind this call shape special moves: out of the all-mail folder the removal
      // disappears and just the target label is added; into it, just the source label is removed.
      auto written =
          enqueue_gmail_batch_labels_in_tx(conn, account, folder_id, group.items, add, remove, target.id);
      if (!written) {
        logging::warn(kTarget, "[MOVE bulk] Gmail op 큐 실패 — 롤백 folder={} err={}", folder_id, written.error());
        co_return abort(written.error());
      }
      // The account is kicked only if something was queued. The flag is true on this Gmail path
      // and false on the IMAP path below.
      if (*written > 0) out.kick_accounts[account] = true;
      logging::info(kTarget, "[MOVE bulk] Gmail label op 큐 items={} ops={} {} -> {}", group.items.size(), *written,
                    group.path, target.full_path);
    }
    for (auto& [folder_id, group] : imap_groups) {
      const std::string account = group.account_id.empty() ? target.account_id : group.account_id;
      // Count and single id must be taken before the items are moved into the payload, which
      // empties the group.
      const std::size_t count = group.items.size();
      std::optional<std::string> single;
      // The operation carries a message id of its own when it concerns exactly one message; with
      // several, the ids are found in the payload alone.
      if (count == 1) single = group.items.front().message_id;
      op_queue::MovePayload payload{std::move(group.items), target.id, target.full_path};
      op_queue::NewOp op{folder_id, std::move(single), op_queue::to_json_value(payload), op_queue::OpKind::Move};
      auto id = op_queue::enqueue_in_tx(conn, account, op);
      if (!id) {
        logging::warn(kTarget, "[MOVE bulk] op 큐 실패 — 롤백 folder={} items={} err={}", folder_id, count,
                      id.error().text());
        co_return abort(id.error().text());
      }
      logging::info(kTarget, "[MOVE bulk] IMAP MOVE op 큐 items={} from={} to={}", count, folder_id, target.full_path);
      out.kick_accounts[account] = false;
    }
    // A failed commit fails the whole call, so no "moved" answer reaches the caller for changes
    // that were not stored.
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected(move_failed(committed.error().text()));
  }

  // Runs after the commit, when the first answers are final. If entries 0 and 2 repeat each other
  // and 0 was moved, 2 is answered "unchanged" with the same source folder and no prior folders;
  // if 0 was refused, 2 gets the same error. `first` is not itself a duplicate, so one lookup is
  // enough.
  for (auto [i, first] : plan.duplicates) {
    const auto& answer = plan.slots[first];
    if (answer && answer->outcome)
      plan.slots[i] = MoveItemResult::ok(plan.message_ids[i], MoveStatus::unchanged, answer->outcome->source_folder_id,
                                         answer->outcome->target_already_present, std::nullopt);
    else if (answer && answer->error)
      plan.slots[i] = MoveItemResult::err(plan.message_ids[i], *answer->error);
    else
      plan.slots[i] = MoveItemResult::err(plan.message_ids[i], IpcError::internal("error.mail.move_failed"));
  }
  out.results.reserve(plan.slots.size());
  for (std::size_t i = 0; i < plan.slots.size(); ++i) {
    // Gives exactly one result per input id, in input order. A slot left without an answer becomes
    // an internal error, so the positions never shift.
    if (plan.slots[i]) out.results.push_back(std::move(*plan.slots[i]));
    else out.results.push_back(MoveItemResult::err(plan.message_ids[i], IpcError::internal("error.mail.move_failed")));
  }
  co_return out;
}

MoveCall move_messages_local(db::pool::PoolHandle pool, std::vector<std::string> message_ids,
                             std::string target_folder_id, std::optional<std::vector<std::string>> source_folder_ids) {
  // An empty request succeeds without touching the database, which also leaves the account id
  // empty.
  if (message_ids.empty()) co_return LocalMoveOutcome{};
  auto plan = co_await plan_moves(pool, std::move(message_ids), std::move(target_folder_id),
                                  std::move(source_folder_ids));
  if (!plan) co_return std::unexpected(plan.error());
  // The database may change between the two phases, as no transaction spans them; applying
  // therefore checks the source membership and pending trash copies again.
  auto applied = co_await apply_moves(std::move(pool), std::move(*plan));
  co_return applied;
}

}  // namespace brimlet::commands::mail
