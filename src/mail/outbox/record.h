#pragma once
// The local record of a delivered message: the Outbox row turns "sent" and moves from the Outbox to the Sent
// folder in one transaction, by a compare-and-set on "sending" alone, so that the in-line record, the finalizer
// and a concurrent failure transition exclude each other. Also the unconditional final-state write of a failure.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"

namespace brimlet::mail::outbox {

struct SentFolderTarget {
  std::string folder_id;
  std::string full_path;
  bool is_local = false;
};

// "error.mail.terminal_write_failed: msg_id=<id> target=sent db_err=<detail>".
std::string sent_write_err(std::string_view message_id, std::string_view detail);

// The account's Sent folder (a server one wins over a local one), else the local "보낸 편지함" made on demand.
asio::awaitable<std::expected<SentFolderTarget, std::string>> resolve_sent_folder(db::pool::PoolHandle pool,
                                                                                 std::string account_id);

// Work that must commit with the record or not at all, run on its transaction after the record's statements.
using RecordRider = std::function<void(db::Connection&)>;

// The target when recorded; none when the row was no longer "sending"; a failure text when the write failed
// (the row is then still "sending", nothing written). `sent_folder`, when the caller looked it up already, spares
// the lookup between the server's answer and the record.
asio::awaitable<std::expected<std::optional<SentFolderTarget>, std::string>> try_record_sent_smtp(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id, std::string rfc_message_id,
    std::optional<SentFolderTarget> sent_folder = std::nullopt, RecordRider rider = {});

// The three statements of the record, on an open transaction.
db::DbResult<void> join_early_copy_thread(db::Connection& conn, const std::string& account_id,
                                          const std::string& rfc_message_id, const std::string& message_id);
db::DbResult<void> insert_sent_bridge_read(db::Connection& conn, const std::string& message_id,
                                           const std::string& sent_folder_id);
db::DbResult<void> delete_outbox_bridges(db::Connection& conn, const std::string& message_id,
                                         const std::string& account_id);

// Writes the status and send error whatever the row holds. Failure:
// "error.mail.terminal_write_failed: msg_id=<id> target=<status> db_err=<error>".
asio::awaitable<std::expected<void, std::string>> finalize_message_state(db::pool::PoolHandle pool,
                                                                         std::string message_id, std::string status,
                                                                         std::optional<std::string> send_error);

}  // namespace brimlet::mail::outbox
