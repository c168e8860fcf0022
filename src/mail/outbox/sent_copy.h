#pragma once
// The server Sent copy queued in the same transaction as the record that makes its row "sent": a crash then leaves
// a delivered message either unrecorded (still "sending") or recorded with its upload pending, never recorded
// without one. The bytes reach their blob file before the transaction opens, so no file work holds the write lock.
#include <optional>
#include <string>

#include "db/sqlite.h"
#include "mail/outbox/record.h"
#include "mail/smtp_client/client.h"

namespace brimlet::mail::outbox {

class SentCopyRider {
 public:
  // Writes the blob when the bytes exist; a failed write is logged and leaves the copy to the fallbacks that run
  // after the record. A copy bound for the local Sent folder (the server's is not listed yet) is queued all the
  // same: the queue hands it to the server's Sent folder once the folder list names one.
  SentCopyRider(std::string account_id, std::string message_id, std::string rfc_message_id,
                const std::optional<smtp_client::SharedBytes>& raw, SentFolderTarget target);
  ~SentCopyRider();
  SentCopyRider(const SentCopyRider&) = delete;
  SentCopyRider& operator=(const SentCopyRider&) = delete;

  // Inside the record's open transaction, after its statements: enqueues the upload under a savepoint, so that a
  // refused enqueue is undone alone and the record still commits.
  void ride(db::Connection& conn);
  // Once the record committed: whether the upload is in the queue, which then owns the blob. A blob no committed
  // row names is removed when the rider goes.
  bool queued_with(bool record_committed);

 private:
  std::string account_id_;
  std::string message_id_;
  std::string rfc_message_id_;
  SentFolderTarget target_;
  std::optional<std::string> blob_;
  bool enqueued_ = false;
  bool owned_by_queue_ = false;
};

}  // namespace brimlet::mail::outbox
