/*
 * Uploads a locally stored mail copy to its IMAP folder and records the UID the server gave it.
 * execute_append_at drives the work: it selects the folder and searches by Message-ID, settles at
 * once when the copy is already there, and otherwise checks backoff and failure count, reads the
 * blob, appends it and searches again. Settling writes the UID on the membership, converges the
 * message and removes the blob. The select has to come first, because the UIDVALIDITY it leaves in
 * the QueueSession guards the UID write.
 */
#include "mail/op_queue/imap_append.h"

#include <chrono>

#include "logging/log.h"
#include "mail/imap_client/mutations.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/copy_resync.h"
#include "mail/op_queue/imap_lookup.h"
#include "mail/storage/sent_converge.h"

namespace brimlet::mail::op_queue {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::op_queue";

// Whole seconds since the epoch, the unit append_retry_after is compared in.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Bound means the membership row carries the UID, Unbound that the row exists with another UID or
// none, NoMembership that there is no row for this message and folder. Only Unbound makes
// settle_found ask for a folder resync.
enum class BridgeUid { Bound, Unbound, NoMembership };

// Writes the learnt UID on the membership, only while the folder still has the UIDVALIDITY the SELECT reported,
// then reads back whether the membership carries it.
asio::awaitable<std::expected<BridgeUid, std::string>> write_bridge_uid(db::pool::PoolHandle pool,
                                                                        const AppendSentPayload& payload,
                                                                        std::uint32_t uid, std::uint32_t uid_validity) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // OR IGNORE turns a uniqueness conflict on the new UID into an unchanged row instead of an
  // error, and a NULL uid_validity in folders matches nothing. With UID 42 learnt under validity 7
  // while the folder row says 6, no row changes.
  auto changed = db::execute(conn->get(),
                             "UPDATE OR IGNORE message_bridge SET uid = ? WHERE message_id = ? AND folder_id = ? AND "
                             "(SELECT uid_validity FROM folders WHERE id = ?) = ?",
                             static_cast<std::int64_t>(uid), payload.local_message_id, payload.sent_folder_id,
                             payload.sent_folder_id, static_cast<std::int64_t>(uid_validity));
  if (!changed) co_return std::unexpected(changed.error().text());
  // The change count is not enough to tell the cases apart: zero can mean a missing row, a stale
  // folder generation or a conflict. Reading the row back separates them, and a membership that
  // already held this UID still counts as Bound.
  auto stmt = conn->get().prepare("SELECT uid FROM message_bridge WHERE message_id = ? AND folder_id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(payload.local_message_id, payload.sent_folder_id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return BridgeUid::NoMembership;
  co_return stmt->column_optional_int(0) == static_cast<std::int64_t>(uid) ? BridgeUid::Bound : BridgeUid::Unbound;
}

// Ends the operation once the copy is known to be on the server. Every path returns done, since a
// failed local write must not lead to a second upload; the failures here are only logged.
asio::awaitable<Outcome> settle_found(db::pool::PoolHandle pool, QueueSession& qs, const PendingOp& op,
                                      const AppendSentPayload& payload, std::uint32_t uid) {
  bool converge = true;
  // Without a reported UIDVALIDITY the UID cannot be tied to a folder generation, so it is not
  // written, but the message still converges.
  if (qs.selected_uid_validity) {
    auto written = co_await write_bridge_uid(pool, payload, uid, *qs.selected_uid_validity);
    if (!written) {
      logging::warn(kTarget, "[OpQueue] Sent bridge uid 반영 실패 msg={}: {}", payload.local_message_id, written.error());
      // A database error skips the converge step, whereas Unbound does not: there the row was read
      // successfully and the resync is asked to supply the UID.
      converge = false;
    } else if (*written == BridgeUid::Unbound) {
      logging::info(kTarget, "[OpQueue] Sent bridge uid 미반영(폴더 세대 미확정·불일치) — 폴더 sync 요청 msg={} uid={}",
                    payload.local_message_id, uid);
      spawn_copy_resync(pool, op.account_id, payload.sent_folder_id, payload.local_message_id);
    }
  }
  if (converge) {
    auto converged = co_await storage::converge_imap_sent_to_synced(pool, payload.local_message_id);
    if (!converged)
      logging::warn(kTarget, "[imap-sent][converge] 실패 — sync sweep 재시도 msg={}: {}", payload.local_message_id,
                    converged.error());
    else if (*converged)
      logging::debug(kTarget, "[imap-sent][converge] sent→synced msg={}", payload.local_message_id);
  }
  handlers::remove_blob(payload.blob_path);
  logging::info(kTarget, "[OpQueue] Sent APPEND 완료 msg={} uid={}", payload.local_message_id, uid);
  co_return Outcome::done();
}

}  // namespace

std::vector<std::string> append_flags(const AppendSentPayload& payload) {
  if (!payload.flags.empty()) return payload.flags;
  return {"\\Seen"};
}

namespace handlers {

// A miss is an empty optional, while a failed select or search is an Outcome, so the caller cannot
// mistake an error for proof that the server lacks the copy.
asio::awaitable<std::variant<std::optional<std::uint32_t>, Outcome>> select_and_search_message_id(
    QueueSession& qs, db::pool::PoolHandle pool, const AppendSentPayload& payload) {
  using Result = std::variant<std::optional<std::uint32_t>, Outcome>;
  auto selected = co_await session::select_guarded(qs, pool, payload.sent_folder_id, payload.mailbox_path);
  if (!selected) co_return Result{prepare_to_outcome(selected.error())};
  auto token = lookup::clean_message_id(payload.rfc822_message_id);
  // With no usable Message-ID there is nothing to search for, which counts as a miss.
  if (!token) co_return Result{std::optional<std::uint32_t>{}};
  std::vector<std::string> ids{*token};
  auto found = co_await lookup::find_exact(qs.session, ids);
  if (!found) co_return Result{classify::classify_imap_err(found.error())};
  auto it = found->find(*token);
  if (it == found->end() || it->second.empty()) co_return Result{std::optional<std::uint32_t>{}};
  // Several copies can share one Message-ID. The last entry is taken as the highest UID, which
  // relies on find_exact listing them in ascending order.
  co_return Result{std::optional<std::uint32_t>{it->second.back()}};
}

// Drops an upload after a search found no server copy. For a copy in a trash folder the Message-ID
// is cleared first, and if that write fails the result is deferred instead of abandoned, so the
// operation is not given up with the old value still in place.
asio::awaitable<Outcome> abandon_after_probe_miss(db::pool::PoolHandle pool, std::string reason,
                                                  const AppendSentPayload& payload) {
  auto conn = co_await pool->acquire();
  std::expected<std::int64_t, std::string> changed = std::unexpected(std::string());
  if (!conn) {
    changed = std::unexpected(conn.error().text());
  } else {
    // Zero changed rows is a normal result: the folder is not trash, or the Message-ID was already
    // NULL from an earlier attempt. Both still lead to abandon.
    auto r = db::execute(conn->get(),
                         "UPDATE messages SET message_id = NULL WHERE id = ? AND message_id IS NOT NULL AND "
                         "(SELECT folder_type FROM folders WHERE id = ?) = 'trash'",
                         payload.local_message_id, payload.sent_folder_id);
    if (r) changed = *r;
    else changed = std::unexpected(r.error().text());
  }
  if (!changed) {
    logging::warn(kTarget, "[OpQueue] 지운편지함 사본 Message-ID 비우기 실패 — 폐기 보류 msg={}: {}",
                  payload.local_message_id, changed.error());
    co_return Outcome::deferred("폐기 전 Message-ID 비우기 실패: " + changed.error());
  }
  if (*changed > 0)
    logging::info(kTarget, "[OpQueue] 지운편지함 사본 APPEND 폐기 — 서버 사본 없음 확인, Message-ID 비움 msg={}",
                  payload.local_message_id);
  co_return Outcome::abandon(reason);
}

asio::awaitable<Outcome> execute_append_at(const PendingOp& op, db::pool::PoolHandle pool, QueueSession& qs) {
  const std::int64_t now = unix_now();
  auto payload = op.parse_payload<AppendSentPayload>();
  if (!payload) co_return Outcome::abandon(payload.error());
  // The retry counters are read from the same payload text; if they cannot be parsed, the defaults
  // apply.
  auto meta = op.parse_payload<AppendRetryMeta>();
  const AppendRetryMeta retry = meta ? *meta : AppendRetryMeta{};

  // The search runs before the backoff and limit checks, so a copy that reached the server
  // although the earlier APPEND seemed to fail is settled right away and never uploaded twice or
  // given up.
  auto probe = co_await select_and_search_message_id(qs, pool, *payload);
  if (auto* outcome = std::get_if<Outcome>(&probe)) co_return *outcome;
  if (auto uid = std::get<std::optional<std::uint32_t>>(probe)) {
    Outcome settled = co_await settle_found(pool, qs, op, *payload, *uid);
    co_return settled;
  }

  // With a retry time of 1000 and now at 970 the operation is deferred with 30 seconds left; at
  // exactly 1000 it goes on.
  if (retry.append_retry_after && *retry.append_retry_after > now)
    co_return Outcome::deferred("APPEND backoff 중 (" + std::to_string(*retry.append_retry_after - now) + "초 남음)");
  // Five recorded transport failures end the attempts; with four, one more APPEND is still tried.
  if (retry.append_transport_failures > 4) {
    std::string reason = "APPEND transport 상한(5) — 서버 사본 없음";
    Outcome given_up = co_await abandon_after_probe_miss(pool, std::move(reason), *payload);
    co_return given_up;
  }
  auto bytes = read_blob(payload->blob_path);
  if (!bytes) {
    std::string reason = "원문 blob 읽기 실패 " + payload->blob_path + ": " + bytes.error();
    Outcome given_up = co_await abandon_after_probe_miss(pool, std::move(reason), *payload);
    co_return given_up;
  }

  auto flags = append_flags(*payload);
  auto appended = co_await imap_client::append_message(qs.session, payload->mailbox_path, std::move(flags),
                                                       std::move(*bytes));
  if (!appended) {
    Outcome failed = classify::classify_imap_err(appended.error());
    // A connection lost during APPEND leaves it open whether the server stored the copy, so this
    // gets its own outcome; the blob stays on disk and the next run's first search decides.
    if (failed.kind == Outcome::Kind::Transport) co_return Outcome::append_transport(failed.text);
    co_return failed;
  }

  // The UID is learnt by searching again. If this step itself fails, its Outcome is returned with
  // the blob kept, and a later run can find the copy in its first search.
  auto second = co_await select_and_search_message_id(qs, pool, *payload);
  if (auto* outcome = std::get_if<Outcome>(&second)) co_return *outcome;
  if (auto uid = std::get<std::optional<std::uint32_t>>(second)) {
    Outcome settled = co_await settle_found(pool, qs, op, *payload, *uid);
    co_return settled;
  }
  // The server took the copy but does not show it under its Message-ID (yet). Appending again would leave
  // duplicates in the folder; the folder's own sync later finds the copy and converges the message.
  logging::warn(kTarget, "[OpQueue] APPEND 후 UID 회수 실패(사본 미발견) — 재업로드하지 않음 msg={}", payload->local_message_id);
  remove_blob(payload->blob_path);
  co_return Outcome::done();
}

}  // namespace handlers
}  // namespace brimlet::mail::op_queue
