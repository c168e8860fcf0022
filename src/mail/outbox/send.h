#pragma once
// Sending one Outbox message: claim the row with a compare-and-set, check policy, account and credentials, build
// the message once and deliver it through the send transport, then record the outcome. No lock is held around a
// send; the claim alone decides which of two concurrent sends of a row goes ahead.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/compose/request.h"
#include "mail/outbox/settle.h"
#include "mail/send_transport/send_transport.h"

namespace brimlet::mail::outbox {

// What the row must still hold for a retry to claim it.
struct ClaimGuard {
  std::optional<std::string> send_error;
  std::string updated_at;
};

// Success, or a failure text with whether this call wrote "send_failed" to the row.
struct SendOutcome {
  std::optional<std::string> error;
  bool persisted = false;
  bool ok() const noexcept { return !error; }
  static SendOutcome success() { return {}; }
};

asio::awaitable<SendOutcome> process_send_guarded_outcome_with(OptApp app, db::pool::PoolHandle pool,
                                                               std::string account_id, std::string message_id,
                                                               compose::ComposeRequest request,
                                                               std::optional<ClaimGuard> guard,
                                                               send_transport::SendTransport& transport);

// Writes "send_failed" with the text; on success starts the server draft clean-up for failed sends.
asio::awaitable<SendOutcome> mark_send_failed(db::pool::PoolHandle pool, std::string message_id, std::string text);

}  // namespace brimlet::mail::outbox
