#pragma once
// The Gmail road of a send: which thread a message joins, the keyed text of a failed Gmail send, and the record
// of an accepted one, which may find the sent message already brought in by the Gmail history as a row of its
// own and then takes over that row's identity.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/send_transport/send_transport.h"

namespace brimlet::mail::outbox {

// The row's thread id when another synced, non-draft message of the account in that thread is known to Gmail;
// none otherwise (database errors included).
asio::awaitable<std::optional<std::string>> gmail_send_thread_id(db::pool::PoolHandle pool, std::string account_id,
                                                                 std::string message_id);

std::string gmail_send_error_key(const send_transport::GmailSendError& error);

// True: recorded as "sent". False: the row was no longer "sending". Failure text: nothing committed.
asio::awaitable<std::expected<bool, std::string>> try_record_sent_gmail(db::pool::PoolHandle pool,
                                                                       std::string account_id, std::string message_id,
                                                                       std::string remote_id, std::string from_addr,
                                                                       std::string from_name);

}  // namespace brimlet::mail::outbox
