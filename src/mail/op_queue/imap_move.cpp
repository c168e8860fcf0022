/*
 * Carries out queued moves and permanent deletions on a session whose selected mailbox must
 * already be the operation's own folder. Both gather stored UIDs, look up the rest by exact
 * Message-ID and send ranged commands. A move then searches the target, and the source for what is
 * absent there; its outcome rests on that check, and UIDs learnt in the target go to the local
 * memberships. A deletion instead writes the entries it could not find back to its queue row. The
 * selected mailbox is shared state, so the order of selects and searches matters.
 */
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "logging/log.h"
#include "mail/imap_client/flags_search.h"
#include "mail/op_queue/imap_lookup.h"
#include "mail/op_queue/imap_ops.h"
#include "mail/storage/folders.h"

namespace brimlet::mail::op_queue::handlers {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

// Pairs a local message id, not a Message-ID header, with the UID of its copy in the target
// folder.
struct FoundUid {
  std::string message_id;
  std::uint32_t uid = 0;
};

// Fills target memberships that still have no UID, except for messages a later queued operation still works on.
asio::awaitable<void> set_target_bridge_uids(db::pool::PoolHandle pool, const PendingOp& op,
                                             const std::string& target_folder_id, std::uint32_t uid_validity,
                                             const std::vector<FoundUid>& found) {
  // The check for later operations and the updates share one transaction, so an operation queued
  // in between cannot slip past the check. The first error ends the work and the commit is not
  // reached.
  auto work = [&](db::Connection& conn) -> std::expected<void, std::string> {
    std::vector<std::string> ids;
    for (const auto& f : found) ids.push_back(f.message_id);
    auto later = list_later_referencing(conn, op.account_id, op.id, ids);
    if (!later) return std::unexpected(later.error());
    const std::set<std::string> later_set(later->begin(), later->end());
    // A membership that already has a UID is kept. Nothing is written when the folder's stored
    // uid_validity differs from the one the UIDs were read under, because a UID has no meaning
    // across a validity change. OR IGNORE skips a row whose new UID would break a uniqueness
    // constraint instead of failing the batch.
    auto stmt = conn.prepare(
        "UPDATE OR IGNORE message_bridge SET uid = ? WHERE message_id = ? AND folder_id = ? AND uid IS NULL AND "
        "(SELECT uid_validity FROM folders WHERE id = ?) = ?");
    if (!stmt) return std::unexpected(stmt.error().text());
    for (const auto& f : found) {
      if (later_set.contains(f.message_id)) {
        logging::debug(kTarget, "[OpQueue] move id={} — 후행 op 가 있어 대상 bridge uid 를 채우지 않음 msg={}", op.id,
                       f.message_id);
        continue;
      }
      auto reset = stmt->reset();
      if (!reset) return std::unexpected(reset.error().text());
      stmt->bind_all(static_cast<std::int64_t>(f.uid), f.message_id, target_folder_id, target_folder_id,
                     static_cast<std::int64_t>(uid_validity));
      auto ran = stmt->run();
      if (!ran) return std::unexpected(ran.error().text());
    }
    return {};
  };
  // An immediate transaction takes SQLite's write lock at the start, before the later operations
  // are read.
  auto tx = co_await db::pool::begin_immediate(pool);
  std::expected<void, std::string> result;
  if (!tx) {
    result = std::unexpected(tx.error().text());
  } else {
    result = work(tx->conn());
    if (result) {
      auto committed = tx->commit();
      if (!committed) result = std::unexpected(committed.error().text());
    }
  }
  // A failure ends in a warning and does not reach the move's outcome: the messages were already
  // found in the target on the server, and this step just records their UIDs locally.
  if (!result) logging::warn(kTarget, "[OpQueue] 대상 bridge uid 반영 실패 move id={}: {}", op.id, result.error());
}

// Returns the raw ids, which find_exact cleans again. An item left out here has no entry in the
// matches, so highest() gives nothing for it.
std::vector<std::string> searchable_ids(const std::vector<const MoveItem*>& items) {
  std::vector<std::string> out;
  for (const MoveItem* item : items)
    if (item->header_message_id && lookup::clean_message_id(*item->header_message_id))
      out.push_back(*item->header_message_id);
  return out;
}

// find_exact lists UIDs in ascending order, so the last one is the newest copy: for 12 and 40 the
// result is 40. A missing header, an unsearchable id and an id without a match all give nothing.
std::optional<std::uint32_t> highest(const lookup::ExactMatches& matches, const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  auto token = lookup::clean_message_id(*raw);
  if (!token) return std::nullopt;
  auto it = matches.find(*token);
  if (it == matches.end() || it->second.empty()) return std::nullopt;
  return it->second.back();
}

}  // namespace

std::optional<std::string> header_query(const std::string& message_id) {
  auto token = lookup::clean_message_id(message_id);
  if (!token) return std::nullopt;
  return imap_client::message_id_query(*token);
}

// Message ids are cut down along with the headers when both lists have the same length: headers a,
// b, c with message ids 1, 2, 3 and position 1 leave b and 2. With unequal lengths the pairing is
// unknown, so the message ids stay whole. UIDs are left out because the caller has expunged them
// by then.
ExpungePayload retain_unresolved(const ExpungePayload& payload, const std::vector<std::size_t>& positions) {
  ExpungePayload out;
  const bool paired = payload.message_ids.size() == payload.header_message_ids.size();
  for (std::size_t i : positions) {
    if (i >= payload.header_message_ids.size()) continue;
    out.header_message_ids.push_back(payload.header_message_ids[i]);
    if (paired) out.message_ids.push_back(payload.message_ids[i]);
  }
  if (!paired) out.message_ids = payload.message_ids;
  return out;
}

// The result can be wider than the question: a matching operation adds whatever blocking_keys
// returns for it, not just the ids asked about. Callers should therefore test for membership, as
// set_target_bridge_uids does.
std::expected<std::vector<std::string>, std::string> list_later_referencing(db::Connection& conn,
                                                                           const std::string& account_id,
                                                                           std::int64_t after,
                                                                           const std::vector<std::string>& message_ids) {
  if (message_ids.empty()) return std::vector<std::string>{};
  const std::string ids = nlohmann::json(message_ids).dump();
  // A valid JSON payload of unexpected shape, such as a non-object or an items entry that is no
  // object, counts as a match, so a doubtful operation is not overlooked. The CASE keeps the other
  // JSON functions away from malformed text, on which SQLite raises an error; such a row can match
  // through its message_id column alone.
  auto stmt = conn.prepare(
      "SELECT o.id, o.account_id, o.folder_id, o.message_id, o.op_kind, o.payload FROM mail_pending_ops o "
      "WHERE o.account_id = ?1 AND o.id > ?2 AND ("
      " o.message_id IN (SELECT value FROM json_each(?3))"
      " OR (CASE WHEN json_valid(o.payload) THEN ("
      "  json_type(o.payload) <> 'object'"
      "  OR COALESCE(json_type(o.payload, '$.items'), 'array') <> 'array'"
      "  OR COALESCE(json_type(o.payload, '$.message_ids'), 'array') <> 'array'"
      "  OR EXISTS (SELECT 1 FROM json_each(o.payload, '$.items') it WHERE it.type <> 'object'"
      "   OR json_extract(it.value, '$.message_id') IN (SELECT value FROM json_each(?3)))"
      "  OR EXISTS (SELECT 1 FROM json_each(o.payload, '$.message_ids') mi WHERE mi.type <> 'text'"
      "   OR mi.value IN (SELECT value FROM json_each(?3)))"
      " ) ELSE 0 END)"
      ") ORDER BY o.id");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id, after, ids);
  std::vector<std::string> keys;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    PendingOp later;
    later.id = stmt->column_int(0);
    later.account_id = stmt->column_text(1);
    later.folder_id = stmt->column_text(2);
    later.message_id = stmt->column_optional_text(3);
    auto kind = op_kind_from_text(stmt->column_text(4));
    // Without a known kind there is nothing to hand to blocking_keys, so the row contributes its
    // message_id column if that is set.
    if (!kind) {
      if (later.message_id) keys.push_back(*later.message_id);
      continue;
    }
    later.op_kind = *kind;
    later.payload = stmt->column_text(5);
    for (auto& key : blocking_keys(later)) keys.push_back(std::move(key));
  }
  return keys;
}

// Collects source UIDs, notes the target's UIDNEXT, moves, identifies the copies in the target and
// finally looks in the source for what is left. A repeated run is expected to work: an item moved
// earlier is gone from the source, but finding it in the target settles it.
asio::awaitable<Outcome> execute_move(const PendingOp& op, db::pool::PoolHandle pool, QueueSession& qs) {
  auto payload = op.parse_payload<MovePayload>();
  if (!payload) co_return Outcome::abandon(payload.error());
  auto target = co_await storage::get_folder(pool, payload->target_folder_id);
  if (!target) co_return Outcome::rejected(target.error());
  if (!*target) co_return Outcome::abandon("대상 폴더 없음 " + payload->target_folder_id);
  auto source = co_await storage::get_folder(pool, op.folder_id);
  if (!source) co_return Outcome::rejected(source.error());
  if (!*source) co_return Outcome::abandon("출발 폴더 없음 " + op.folder_id);
  const std::string target_path = (*target)->full_path;
  const std::string source_path = (*source)->full_path;

  // Source UIDs: stored ones, then one batched exact lookup for items queued without a UID.
  std::vector<std::uint32_t> move_uids;
  // Local ids of items queued without a UID that the source search did not find. Finding the item
  // in the target removes it again; any id left at the end rejects the move.
  std::set<std::string> unresolved;
  std::vector<const MoveItem*> to_search;
  for (const auto& item : payload->items) {
    if (item.original_uid) {
      // A stored 0 is no UID: the item is neither moved nor searched for in the source here, but
      // the target check below still covers it if its Message-ID is usable.
      if (*item.original_uid != 0) move_uids.push_back(*item.original_uid);
    } else {
      to_search.push_back(&item);
    }
  }
  if (!to_search.empty()) {
    auto ids = searchable_ids(to_search);
    auto matches = co_await lookup::find_exact(qs.session, std::move(ids));
    if (!matches) co_return classify::classify_imap_err(matches.error());
    // An item with no usable Message-ID also lands in unresolved and stays there, since the target
    // check skips it.
    for (const MoveItem* item : to_search) {
      auto uid = highest(*matches, item->header_message_id);
      if (uid) move_uids.push_back(*uid);
      else unresolved.insert(item->message_id);
    }
  }

  // The target's UIDNEXT before the move bounds the UIDs the move creates there.
  std::optional<std::uint32_t> target_uid_next;
  // With nothing to move, this run creates no UIDs in the target. The bound stays empty and the
  // items are sought by id across the whole target.
  if (!move_uids.empty()) {
    auto before = co_await session::select_guarded(qs, pool, payload->target_folder_id, target_path);
    if (!before) co_return prepare_to_outcome(before.error());
    target_uid_next = before->uid_next;
    // The collected UIDs belong to the source, so it must be selected again before moving;
    // otherwise the same numbers would address messages of the target.
    auto back = co_await session::select_guarded(qs, pool, op.folder_id, source_path);
    if (!back) co_return prepare_to_outcome(back.error());
    // 150 consecutive UIDs go out as two commands, of 80 and 70. If the second fails, the first
    // set has already moved, and a later run can find those messages in the target by id.
    for (const auto& set : lookup::uid_sets(move_uids, kUidsPerMove)) {
      auto moved = co_await uid_commands::uid_move(qs.session, set, target_path);
      if (!moved) co_return classify::classify_imap_err(moved.error());
    }
  }

  auto in_target = co_await session::select_guarded(qs, pool, payload->target_folder_id, target_path);
  if (!in_target) co_return prepare_to_outcome(in_target.error());
  // Read while the target is still selected, so that it belongs to the same mailbox as the UIDs
  // gathered next.
  const auto target_validity = qs.selected_uid_validity;

  std::vector<FoundUid> found;
  std::vector<const MoveItem*> not_in_target;
  std::vector<const MoveItem*> unfound;
  std::size_t unsearchable = 0;
  std::map<std::string, std::uint32_t> created;  // cleaned Message-ID -> highest new UID
  if (target_uid_next) {
    // In IMAP a range ending in * includes the highest existing UID even when the start lies above
    // it. With UIDNEXT 101 and nothing new, 101:* still returns message 100, so the loop below
    // drops UIDs under the bound.
    std::string created_range = std::to_string(*target_uid_next) + ":*";
    auto ids = co_await lookup::message_ids_of(qs.session, std::move(created_range));
    if (!ids) co_return classify::classify_imap_err(ids.error());
    for (const auto& [uid, id] : *ids)
      if (uid >= *target_uid_next) created[id] = std::max(created[id], uid);
  }
  for (const auto& item : payload->items) {
    auto token = item.header_message_id ? lookup::clean_message_id(*item.header_message_id) : std::nullopt;
    // An item that cannot be searched for is counted for the log and does not reject the move by
    // itself. If it also had no stored UID, it is already in unresolved, which does.
    if (!token) {
      ++unsearchable;
      continue;
    }
    if (auto it = created.find(*token); it != created.end()) {
      found.push_back({item.message_id, it->second});
      unresolved.erase(item.message_id);
    } else {
      unfound.push_back(&item);
    }
  }
  // Messages not among the new UIDs may have been moved by an earlier, interrupted run: look for them by id.
  if (!unfound.empty()) {
    auto ids = searchable_ids(unfound);
    auto matches = co_await lookup::find_exact(qs.session, std::move(ids));
    if (!matches) co_return classify::classify_imap_err(matches.error());
    for (const MoveItem* item : unfound) {
      if (auto uid = highest(*matches, item->header_message_id)) {
        found.push_back({item->message_id, *uid});
        unresolved.erase(item->message_id);
      } else {
        not_in_target.push_back(item);
      }
    }
  }
  // Without a uid_validity for the target the UIDs cannot be tied to a state of that folder, so
  // they are not stored.
  if (target_validity && !found.empty())
    co_await set_target_bridge_uids(pool, op, payload->target_folder_id, *target_validity, found);

  // Done even when nothing is left to look for, so a completed move leaves the source folder
  // selected, as it was on entry.
  auto back_in_source = co_await session::select_guarded(qs, pool, op.folder_id, source_path);
  if (!back_in_source) co_return prepare_to_outcome(back_in_source.error());
  std::size_t still_in_source = 0;
  if (!not_in_target.empty()) {
    auto ids = searchable_ids(not_in_target);
    auto matches = co_await lookup::find_exact(qs.session, std::move(ids));
    if (!matches) co_return classify::classify_imap_err(matches.error());
    for (const MoveItem* item : not_in_target)
      if (highest(*matches, item->header_message_id)) ++still_in_source;
  }

  // For items with a searchable Message-ID: one found in the target is done; one missing there but
  // present in the source is rejected; one queued without a UID and found in neither folder is
  // rejected; one with a stored UID and found in neither is done with the warning below.
  if (still_in_source > 0 || !unresolved.empty()) {
    co_return Outcome::rejected("이동 미확인 — 출발에 남은 " + std::to_string(still_in_source) +
                                "건, 대상에서도 못 찾은 SEARCH 0건 " + std::to_string(unresolved.size()) +
                                "건 (items=" + std::to_string(payload->items.size()) + ")");
  }
  if (!not_in_target.empty())
    logging::warn(kTarget,
                  "[OpQueue] move id={} — {}건이 대상·출발 어디에도 없음(타 클라이언트 선반영 추정). 성공 처리, 다음 "
                  "reconcile 이 정합화",
                  op.id, not_in_target.size());
  if (unsearchable > 0)
    logging::debug(kTarget, "[OpQueue] move id={} — 검색 불가 Message-ID {}건은 서버가 받아들인 명령으로 이동 처리", op.id,
                   unsearchable);
  co_return Outcome::done();
}

// Entries that cannot be found do not hold back the others: the found messages are deleted first,
// then the queue row is cut down to the missed entries and the operation is rejected on their
// account.
asio::awaitable<Outcome> execute_expunge(const PendingOp& op, db::pool::PoolHandle pool, QueueSession& qs) {
  auto payload = op.parse_payload<ExpungePayload>();
  if (!payload) co_return Outcome::abandon(payload.error());
  std::vector<std::uint32_t> uids;
  for (auto uid : payload->uids)
    if (uid != 0) uids.push_back(uid);

  std::size_t unsearchable = 0;
  std::size_t searched = 0;
  // Positions in payload->header_message_ids, not in to_search, because retain_unresolved uses
  // them to pick the matching message ids as well.
  std::vector<std::size_t> missed;
  std::vector<std::string> to_search;
  for (const auto& raw : payload->header_message_ids) {
    if (lookup::clean_message_id(raw)) {
      ++searched;
      to_search.push_back(raw);
    } else {
      ++unsearchable;
    }
  }
  if (!to_search.empty()) {
    auto matches = co_await lookup::find_exact(qs.session, to_search);
    if (!matches) co_return classify::classify_imap_err(matches.error());
    for (std::size_t i = 0; i < payload->header_message_ids.size(); ++i) {
      auto token = lookup::clean_message_id(payload->header_message_ids[i]);
      if (!token) continue;
      auto it = matches->find(*token);
      // Only the newest exact copy: an older copy with the same Message-ID is another message to the user.
      if (it != matches->end() && !it->second.empty()) uids.push_back(it->second.back());
      else missed.push_back(i);
    }
  }
  // A stored UID and a Message-ID lookup can name the same message; without this it would be
  // counted twice in the result text.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());

  if (unsearchable > 0) {
    // Searches that ran without a hit also leave uids empty, but they are not abandoned here:
    // their entries are in missed and are rejected at the end.
    if (uids.empty() && searched == 0)
      co_return Outcome::abandon("식별자 없음 — uid 0건, 검색 불가 Message-ID " + std::to_string(unsearchable) +
                                 "건 (서버에 보낼 명령이 없다)");
    logging::warn(kTarget, "[OpQueue] expunge id={} — 검색 불가 Message-ID {}건은 건너뛰고 나머지로 진행", op.id,
                  unsearchable);
  }

  if (!uids.empty()) {
    const auto sets = lookup::uid_sets(uids, kUidsPerStoreExpunge);
    // The sets are marked one after another before the first is expunged, so a failed STORE ends
    // the run with nothing removed by it.
    for (const auto& set : sets) {
      std::string deleted_flag = "+FLAGS (\\Deleted)";
      auto stored = co_await uid_commands::uid_store(qs.session, set, std::move(deleted_flag));
      if (!stored) co_return classify::classify_imap_err(stored.error());
    }
    // UID EXPUNGE removes messages that are both in the set and marked \Deleted, so mail that
    // another client has marked in this folder stays. A plain EXPUNGE would take it too.
    for (const auto& set : sets) {
      auto expunged = co_await uid_commands::uid_expunge(qs.session, set);
      if (!expunged) co_return classify::classify_imap_err(expunged.error());
    }
    // The handled entries must leave the payload before another run. With copies at UID 12 and 40,
    // this run removes 40; searching for the same Message-ID again would now pick 12, a message
    // that was meant to stay.
    if (!missed.empty()) {
      std::string text = to_json_value(retain_unresolved(*payload, missed)).dump();
      auto conn = co_await pool->acquire();
      if (!conn) {
        logging::warn(kTarget, "[OpQueue] expunge id={} 남은 payload 기록 실패: {}", op.id, conn.error().text());
      } else {
        auto written = db::execute(conn->get(), "UPDATE mail_pending_ops SET payload = ? WHERE id = ?", text, op.id);
        if (!written) logging::warn(kTarget, "[OpQueue] expunge id={} 남은 payload 기록 실패: {}", op.id, written.error().text());
      }
    }
    // The deletion is done by now, so a failed folder lookup is just logged and a missing folder
    // row skips the select. A failed select does end the operation, ahead of the report on missed
    // entries.
    auto folder = co_await storage::get_folder(pool, op.folder_id);
    if (!folder) {
      logging::warn(kTarget, "[OpQueue] expunge 후 폴더 조회 실패 folder={}: {}", op.folder_id, folder.error());
    } else if (*folder) {
      auto reselected = co_await session::select_guarded(qs, pool, op.folder_id, (*folder)->full_path);
      if (!reselected) co_return prepare_to_outcome(reselected.error());
    }
  }
  // Also reached when no UID was found at all; the payload is then unchanged, as nothing was
  // deleted.
  if (!missed.empty())
    co_return Outcome::rejected("Message-ID SEARCH 0건 " + std::to_string(missed.size()) + "건 (uids 처리 " +
                                std::to_string(uids.size()) + "건)");
  co_return Outcome::done();
}

}  // namespace brimlet::mail::op_queue::handlers
