/*
 * Holds a blob file between its writing and the moment a queue row takes it over. The constructor
 * writes the file, ride names it in a queue row inside the caller's transaction, and queued_with
 * must follow once that transaction has ended, to settle who owns the file.
 */
#include "mail/outbox/sent_copy.h"

#include "logging/log.h"
#include "mail/op_queue/blobs.h"
#include "mail/op_queue/store.h"
#include "mail/op_queue/types.h"

namespace brimlet::mail::outbox {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";
}  // namespace

SentCopyRider::SentCopyRider(std::string account_id, std::string message_id, std::string rfc_message_id,
                             const std::optional<smtp_client::SharedBytes>& raw, SentFolderTarget target)
    : account_id_(std::move(account_id)),
      message_id_(std::move(message_id)),
      rfc_message_id_(std::move(rfc_message_id)),
      target_(std::move(target)) {
  // Without bytes blob_ stays empty, which turns ride into a no-op and makes queued_with answer
  // false.
  if (!raw) return;
  auto blob = op_queue::write_blob(raw->view());
  if (!blob) {
    logging::warn(kTarget, "[Sent APPEND] 기록 전 원문 blob 저장 실패 — 기록 뒤 적재로 미룸 msg_id={}: {}", message_id_,
                  blob.error());
    return;
  }
  blob_ = std::move(*blob);
}

SentCopyRider::~SentCopyRider() {
  if (blob_ && !owned_by_queue_) op_queue::handlers::remove_blob(*blob_);
}

void SentCopyRider::ride(db::Connection& conn) {
  // Reset first, so a ride that is run again does not keep the answer of an earlier one.
  enqueued_ = false;
  if (!blob_) return;
  if (auto opened = db::execute(conn, "SAVEPOINT sent_copy"); !opened) {
    logging::warn(kTarget, "[Sent APPEND] 기록과 함께 적재 실패 msg_id={}: {}", message_id_, opened.error().text());
    return;
  }
  op_queue::AppendSentPayload payload{message_id_, target_.folder_id, target_.full_path, rfc_message_id_, *blob_, {}};
  auto queued = op_queue::enqueue_in_tx(conn, account_id_, op_queue::NewOp::append_sent(payload));
  if (!queued) {
    // In SQLite, ROLLBACK TO undoes the work but keeps the savepoint open; the RELEASE after it
    // closes it.
    logging::warn(kTarget, "[Sent APPEND] 기록과 함께 적재 실패 msg_id={}: {}", message_id_, queued.error().text());
    (void)db::execute(conn, "ROLLBACK TO sent_copy");
    (void)db::execute(conn, "RELEASE sent_copy");
    return;
  }
  // An unreleased savepoint still commits with the transaction around it.
  (void)db::execute(conn, "RELEASE sent_copy");
  enqueued_ = true;
}

// Both conditions are needed: a committed record with a refused enqueue, or an enqueue whose
// transaction failed, leaves the file to the destructor.
bool SentCopyRider::queued_with(bool record_committed) {
  owned_by_queue_ = record_committed && enqueued_;
  return owned_by_queue_;
}

}  // namespace brimlet::mail::outbox
