#pragma once
// Uploading a stored Sent copy (or a draft saved into Trash) at most once: the server is always probed by the
// copy's Message-ID before and after the APPEND.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "mail/op_queue/executor.h"
#include "mail/op_queue/imap_session.h"

namespace brimlet::mail::op_queue {

// The payload's flags, or \Seen alone when it names none.
std::vector<std::string> append_flags(const AppendSentPayload& payload);

namespace handlers {
// The highest UID whose Message-ID equals the payload's exactly, in the copy's folder (left selected), or the
// Outcome that ends the operation.
asio::awaitable<std::variant<std::optional<std::uint32_t>, Outcome>> select_and_search_message_id(
    QueueSession& qs, db::pool::PoolHandle pool, const AppendSentPayload& payload);
asio::awaitable<Outcome> abandon_after_probe_miss(db::pool::PoolHandle pool, std::string reason,
                                                  const AppendSentPayload& payload);
asio::awaitable<Outcome> execute_append_at(const PendingOp& op, db::pool::PoolHandle pool, QueueSession& qs);
}  // namespace handlers

}  // namespace brimlet::mail::op_queue
