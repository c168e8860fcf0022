#pragma once
// The one writer of IMAP message rows from the server: one fetched header becomes a message row with its folder
// bridge, references, search row and thread, or is recognised as already stored. Runs inside the caller's write
// transaction on the caller's connection; never begins or commits.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brimlet::db {
class Connection;
}

namespace brimlet::mail::storage {

struct SyncedMessageHeader {
  std::string account_id;
  std::string folder_id;
  std::string flags = "[]";
  std::int64_t uid = 0;
  std::optional<std::string> message_id;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references_;
  std::optional<std::string> subject;
  std::optional<std::string> from_addr, from_name, to_addr, cc_addr, bcc_addr, reply_to;
  std::optional<std::string> date;
  std::optional<std::string> sender_date;
  std::optional<std::string> preview;
  std::int64_t size = 0;
  std::optional<std::string> auth_results;
  std::optional<std::string> invite_type;
  std::optional<std::string> priority;
  bool has_attachments = false;
};

struct SaveOutcome {
  std::string message_id;  // the local row id
  bool inserted = false;   // a new messages row was written
};

std::expected<SaveOutcome, std::string> save_message_in_conn(db::Connection& conn, const SyncedMessageHeader& header,
                                                             bool prefetch_eligible);

// What the header sync does for each saved message inside that message's savepoint (the attachment mark, the
// priority re-arm of a placeholder); a failure discards the message as a failed save would.
using AfterSave =
    std::function<std::expected<void, std::string>(db::Connection&, std::size_t index, const SaveOutcome&)>;

// A batch of headers inside the caller's transaction, each in a savepoint of its own: a failed message leaves no
// trace and does not stop the others. The statements are prepared once for the batch, and the search rows of the
// saved messages are written after the last one, still inside the transaction. One result per header, in order;
// with stop_at_failure the batch ends after the first failed message (its result is the last one), so that a
// caller keeping a cursor never stores a message above one that failed.
std::vector<std::expected<SaveOutcome, std::string>> save_messages_in_conn(db::Connection& conn,
                                                                           std::span<const SyncedMessageHeader> headers,
                                                                           bool prefetch_eligible,
                                                                           const AfterSave& after = {},
                                                                           bool stop_at_failure = false);

std::expected<void, std::string> set_attachment_metadata_in_conn(db::Connection& conn, const std::string& message_id,
                                                                 bool has_attachments);

std::expected<void, std::string> mark_priority_unprobed_in_conn(db::Connection& conn, const std::string& message_id);

}  // namespace brimlet::mail::storage
