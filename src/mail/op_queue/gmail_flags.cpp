/*
 * Pushes locally changed read and star flags to Gmail as UNREAD and STARRED label changes, then
 * clears the dirty marks. flags_sync takes a snapshot of the dirty messages, sends it in batches,
 * retries batches refused with 400 id by id within a budget, and only then touches the database.
 * Accepted messages lose their mark, refused ones take the server's flags, and unreached ones stay
 * dirty for a later pass. Each database write is guarded by the snapshot, so a flag the user
 * changes during the requests is not lost.
 */
#include <map>
#include <set>

#include "logging/log.h"
#include "mail/op_queue/gmail_executor.h"
#include "mail/op_queue/store.h"
#include "mail/storage/common.h"
#include "mail/storage/sync_state.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

// The snapshot that was read before any request: these flags decide the labels sent and later
// serve as the comparison values of the guarded writes.
struct DirtyGmailMessage {
  std::string message_id;
  std::string remote_id;
  bool is_read = false;
  bool is_flagged = false;
};

struct LabelChange {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};

// Ends in the middle of a condition: callers append IS NULL or IS NOT NULL, so the list and the
// count split the same set of dirty messages. The single placeholder is the account id.
constexpr std::string_view kDirtyFrom =
    " FROM messages m JOIN accounts a ON a.id = m.account_id WHERE m.account_id = ? AND a.provider = 'gmail' AND "
    "EXISTS (SELECT 1 FROM message_bridge b WHERE b.message_id = m.id AND b.flags_dirty <> 0) AND m.remote_id ";

asio::awaitable<std::expected<std::vector<DirtyGmailMessage>, std::string>> dirty_list(db::pool::PoolHandle pool,
                                                                                      std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT m.id, m.remote_id, m.is_read, m.is_flagged" + std::string(kDirtyFrom) +
                                  "IS NOT NULL ORDER BY m.id");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(account_id);
  std::vector<DirtyGmailMessage> out;
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    // A step that yields false marks the end of the rows; an error was already returned above, so
    // a partial list is never taken for a complete one.
    if (!*row) break;
    out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_int(2) != 0, stmt->column_int(3) != 0});
  }
  co_return out;
}

// Counts dirty messages without a remote id. They cannot be named to Gmail, so they are only
// reported and keep their mark.
asio::awaitable<std::expected<std::int64_t, std::string>> unpushable_count(db::pool::PoolHandle pool,
                                                                          std::string account_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto n = db::query_int(conn->get(), "SELECT COUNT(*)" + std::string(kDirtyFrom) + "IS NULL", account_id);
  if (!n) co_return std::unexpected(n.error().text());
  co_return n->value_or(0);
}

}  // namespace

namespace storage_gmail {
// Writes the server's flags when the message still holds the pushed snapshot and is still dirty; the folder ids
// of its memberships, or nothing when the guard failed.
asio::awaitable<std::expected<std::optional<std::vector<std::string>>, std::string>> settle_gmail_flags_cas(
    db::pool::PoolHandle pool, std::string message_id, std::string remote_id, bool snap_read, bool snap_flagged,
    bool server_read, bool server_flagged) {
  using Result = std::expected<std::optional<std::vector<std::string>>, std::string>;
  // An immediate transaction takes SQLite's write lock before the guard reads, so no other writer
  // can change the flags between the check and the updates.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& conn = tx->conn();
  auto guard = db::query_bool(conn,
                              "SELECT EXISTS (SELECT 1 FROM messages m WHERE m.id = ? AND m.remote_id = ? AND "
                              "m.is_read = ? AND m.is_flagged = ? AND EXISTS (SELECT 1 FROM message_bridge b WHERE "
                              "b.message_id = m.id AND b.flags_dirty <> 0))",
                              message_id, remote_id, snap_read, snap_flagged);
  if (!guard) co_return std::unexpected(guard.error().text());
  // The message was edited, relinked or already settled since the snapshot. Nothing is written,
  // and the empty optional keeps this case apart from a database error.
  if (!*guard) co_return Result{std::nullopt};
  auto folders = db::query_texts(conn, "SELECT DISTINCT folder_id FROM message_bridge WHERE message_id = ?", message_id);
  if (!folders) co_return std::unexpected(folders.error().text());
  // Both tables change in the same transaction, so the membership rows and the message cannot end
  // up with different flags.
  auto bridges = db::execute(conn, "UPDATE message_bridge SET is_read = ?, is_flagged = ?, flags_dirty = 0 WHERE message_id = ?",
                             server_read, server_flagged, message_id);
  if (!bridges) co_return std::unexpected(bridges.error().text());
  auto message = db::execute(conn, "UPDATE messages SET is_read = ?, is_flagged = ?, updated_at = ? WHERE id = ?",
                             server_read, server_flagged, storage::now_text(), message_id);
  if (!message) co_return std::unexpected(message.error().text());
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return Result{std::move(*folders)};
}
}  // namespace storage_gmail

// Returns how many messages were settled, or the Outcome that stopped the pass. Leaving during the
// sending stages clears no mark, not even for accepted batches; a later pass then sends those
// states again, which sets the same labels.
asio::awaitable<std::expected<std::uint64_t, Outcome>> GmailExecutor::flags_sync(db::pool::PoolHandle pool,
                                                                                  std::string account_id,
                                                                                  rt::CancellationToken token) {
  auto dirty = co_await dirty_list(pool, account_id);
  if (!dirty) co_return std::unexpected(Outcome::rejected(dirty.error()));
  auto unpushable = co_await unpushable_count(pool, account_id);
  // A failed count only affects the log; the push goes on.
  if (!unpushable)
    logging::warn(kTarget, "[OpQueue/Gmail] remote_id 없는 dirty 집계 실패: {}", unpushable.error());
  else if (*unpushable > 0)
    logging::warn(kTarget, "[OpQueue/Gmail] remote_id 없는 dirty message {}건 — push 대상 아님 account={}", *unpushable,
                  account_id);
  if (dirty->empty()) co_return std::uint64_t{0};
  if (token.is_cancelled()) co_return std::unexpected(Outcome::transport("cancelled"));

  struct Group {
    std::vector<std::string> ids;
    LabelChange change;
  };
  // The order is fixed by the indices below: 0 read (remove UNREAD), 1 unread (add UNREAD), 2
  // starred (add STARRED), 3 unstarred (remove STARRED).
  std::vector<Group> groups{{{}, {{}, {"UNREAD"}}}, {{}, {{"UNREAD"}, {}}}, {{}, {{"STARRED"}, {}}}, {{}, {{}, {"STARRED"}}}};
  for (const auto& m : *dirty) {
    // Each message joins two groups because the mark does not tell which flag changed. A read,
    // unstarred message lands in groups 0 and 3.
    groups[m.is_read ? 0 : 1].ids.push_back(m.remote_id);
    groups[m.is_flagged ? 2 : 3].ids.push_back(m.remote_id);
  }
  logging::info(kTarget, "[OpQueue/Gmail] flags_sync account={} messages={} (read={} unread={} star={} unstar={})",
                account_id, dirty->size(), groups[0].ids.size(), groups[1].ids.size(), groups[2].ids.size(),
                groups[3].ids.size());

  std::set<std::string> rejected;
  std::map<std::string, std::vector<LabelChange>> per_id;
  for (const auto& group : groups) {
    // Splits a group into requests of at most 1000 ids; 2500 ids give chunks of 1000, 1000 and
    // 500.
    for (std::size_t at = 0; at < group.ids.size(); at += kGmailIdsPerBatch) {
      if (token.is_cancelled()) co_return std::unexpected(Outcome::transport("cancelled"));
      std::vector<std::string> chunk(group.ids.begin() + static_cast<std::ptrdiff_t>(at),
                                     group.ids.begin() + static_cast<std::ptrdiff_t>(std::min(group.ids.size(), at + kGmailIdsPerBatch)));
      Call call = [&]() { return api->batch_modify(pool, account_id, chunk, group.change.add, group.change.remove); };
      auto sent = co_await with_rate_backoff(std::move(call));
      if (sent) continue;
      if (chunk.size() >= 2 && sent.error().kind() == GmailError::Kind::http && sent.error().status() == 400) {
        logging::warn(kTarget, "[OpQueue/Gmail] flags batchModify 400 ({}건) → per-id 폴백 account={}: {}", chunk.size(),
                      account_id, sent.error().display());
        // Only the refused change is queued again. An id whose read and star batches both failed
        // holds two changes here and needs two calls.
        for (const auto& id : chunk) per_id[id].push_back(group.change);
        continue;
      }
      Outcome mapped = classify_gmail_err(sent.error(), OpKind::GmailBatchModify);
      if (mapped.kind == Outcome::Kind::Transport) co_return std::unexpected(mapped);
      logging::warn(kTarget, "[OpQueue/Gmail] flags batchModify 거절 ({}건, server-wins) : {}", chunk.size(), mapped.debug());
      // Being refused in one group is enough: the message later takes both flags from the server.
      rejected.insert(chunk.begin(), chunk.end());
    }
  }

  // Per-id stage, bounded by an attempt budget and a time limit; what it does not reach keeps its mark.
  std::set<std::string> incomplete;
  if (!per_id.empty()) {
    std::vector<std::string> work;
    for (const auto& m : *dirty)
      if (per_id.contains(m.remote_id) && (work.empty() || work.back() != m.remote_id)) work.push_back(m.remote_id);
    // The time limit starts here, so time spent on the batches does not count against the per-id
    // stage.
    const auto deadline = current_time() + per_id_time_limit;
    int budget = kGmailFlagAttemptBudget;
    bool exhausted = false;
    for (std::size_t i = 0; i < work.size(); ++i) {
      const auto& changes = per_id[work[i]];
      const char* reason = nullptr;
      // An id is started only if the budget covers each of its changes once. At two changes each
      // and no retries, 200 attempts serve 100 messages and the next one stops the loop. The
      // deadline is tested only between ids, so a started id may run past it.
      if (budget < static_cast<int>(changes.size())) reason = "예산";
      else if (current_time() > deadline) reason = "시간 상한";
      if (reason) {
        logging::warn(kTarget, "[OpQueue/Gmail] flags per-id 폴백 {} 도달 — 미완 {}건 dirty 유지 account={}", reason,
                      work.size() - i, account_id);
        incomplete.insert(work.begin() + static_cast<std::ptrdiff_t>(i), work.end());
        break;
      }
      if (token.is_cancelled()) co_return std::unexpected(Outcome::transport("cancelled"));
      bool stop = false;
      for (const auto& change : changes) {
        const std::string& id = work[i];
        // The budget is charged inside the closure so that rate-limit retries count too. The local
        // error is not rate_limited, so with_rate_backoff hands it back without waiting. The
        // closure lives in that function's parameter while this coroutine runs, which keeps the
        // captures valid.
        Call call = [&]() -> asio::awaitable<std::expected<void, GmailError>> {
          if (budget <= 0) {
            exhausted = true;
            co_return std::unexpected(GmailError::of(GmailError::Kind::local, "flags 폴백 예산 소진"));
          }
          --budget;
          auto r = co_await api->modify(pool, account_id, id, change.add, change.remove);
          co_return r;
        };
        auto sent = co_await with_rate_backoff(std::move(call));
        // Must come before classification: the local error would map to rejected, and the user's
        // flags would then be overwritten with the server's although Gmail never refused them.
        if (exhausted) {
          logging::warn(kTarget, "[OpQueue/Gmail] flags per-id 폴백 재시도 중 예산 소진 — 미완 {}건 dirty 유지 account={}",
                        work.size() - i, account_id);
          // Starts at i and not i + 1, because the current id may have had only one of its two
          // changes applied.
          incomplete.insert(work.begin() + static_cast<std::ptrdiff_t>(i), work.end());
          stop = true;
          break;
        }
        if (sent) continue;
        Outcome mapped = classify_gmail_err(sent.error(), OpKind::GmailModify);
        if (mapped.kind == Outcome::Kind::Transport) co_return std::unexpected(mapped);
        logging::warn(kTarget, "[OpQueue/Gmail] flags per-id modify 거절 id={}: {}", id, sent.error().display());
        rejected.insert(id);
      }
      if (stop) break;
    }
  }

  std::uint64_t settled = 0;
  for (const auto& m : *dirty) {
    // Only messages whose changes were all accepted get past this point.
    if (rejected.contains(m.remote_id) || incomplete.contains(m.remote_id)) continue;
    // Compares with the flags that were pushed. If the user toggled one meanwhile, the mark stays
    // and the new state goes out in a later pass.
    auto cleared = co_await clear_gmail_flags_dirty_cas(pool, m.message_id, m.is_read, m.is_flagged);
    if (!cleared) logging::warn(kTarget, "[OpQueue/Gmail] flags dirty 해제 실패 msg={}: {}", m.message_id, cleared.error());
    else if (*cleared) ++settled;
    else logging::debug(kTarget, "[OpQueue/Gmail] flags CAS 불일치(왕복 중 재변경) msg={} — dirty 유지", m.message_id);
  }

  // Refused messages take the server's labels as the truth.
  std::set<std::string> touched;
  std::optional<Outcome> stopped;
  for (const auto& m : *dirty) {
    // Incomplete outranks rejected: a message in both sets keeps its mark and its local flags for
    // another try.
    if (!rejected.contains(m.remote_id) || incomplete.contains(m.remote_id)) continue;
    if (token.is_cancelled()) {
      // Leaves the loop instead of returning, so folders already changed still get their badges
      // refreshed and the event is sent before the error is returned.
      stopped = Outcome::transport("cancelled");
      break;
    }
    std::vector<std::string> labels;
    // with_rate_backoff carries no result value, so the labels leave through the captured
    // variable.
    Call call = [&]() -> asio::awaitable<std::expected<void, GmailError>> {
      auto r = co_await api->label_ids(pool, account_id, m.remote_id);
      if (!r) co_return std::unexpected(r.error());
      labels = std::move(*r);
      co_return std::expected<void, GmailError>{};
    };
    auto read = co_await with_rate_backoff(std::move(call));
    if (!read) {
      Outcome mapped = classify_gmail_err(read.error(), OpKind::GmailModify);
      if (mapped.kind == Outcome::Kind::Transport) {
        stopped = mapped;
        break;
      }
      logging::warn(kTarget, "[OpQueue/Gmail] 거절 message 라벨 조회 실패 msg={} — dirty 만 해제: {}", m.message_id,
                    read.error().display());
      // The server gave a definite refusal, for example not_found, so there is no value to adopt.
      // The mark is cleared so that the message is not pushed forever, and the local flags stay as
      // they are.
      auto cleared = co_await clear_gmail_flags_dirty_cas(pool, m.message_id, m.is_read, m.is_flagged);
      if (cleared && *cleared) ++settled;
      continue;
    }
    // Gmail has no label for read, so the absence of UNREAD means read. Labels INBOX and STARRED
    // give read and flagged.
    const bool server_read = std::find(labels.begin(), labels.end(), "UNREAD") == labels.end();
    const bool server_flagged = std::find(labels.begin(), labels.end(), "STARRED") != labels.end();
    auto written = co_await storage_gmail::settle_gmail_flags_cas(pool, m.message_id, m.remote_id, m.is_read,
                                                                   m.is_flagged, server_read, server_flagged);
    if (!written) {
      logging::warn(kTarget, "[OpQueue/Gmail] flags 서버 값 정착 실패 msg={}: {}", m.message_id, written.error());
    } else if (!*written) {
      logging::debug(kTarget, "[OpQueue/Gmail] flags CAS 불일치(왕복 중 재변경) msg={} — dirty 유지", m.message_id);
    } else {
      ++settled;
      // Folders are collected only when the local flags really changed; the set makes sure a
      // folder shared by many messages is refreshed once.
      if (server_read != m.is_read || server_flagged != m.is_flagged) touched.insert((*written)->begin(), (*written)->end());
    }
  }
  if (!touched.empty()) {
    for (const auto& folder : touched) {
      auto refreshed = co_await storage::sync_state::refresh_folder_badges(pool, folder);
      (void)refreshed;
    }
    emit_reapply(account_id);
  }
  // The count is not returned in this case, but messages settled before the stop stay settled.
  if (stopped) co_return std::unexpected(*stopped);
  co_return settled;
}

}  // namespace brimlet::mail::op_queue
