#pragma once
// Failed sends again: the user's retry of one row, and the automatic pass that re-sends only the sends that never
// reached the server (connect failures of the last 14 days), oldest first, stopping as soon as one retry shows
// the server still unreachable. Row-level compare-and-set claims make concurrent passes send each row once.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/outbox/send.h"

namespace brimlet::mail::outbox {

// The failure text of the retry, none on success.
asio::awaitable<std::optional<std::string>> retry_send_message_with(OptApp app, db::pool::PoolHandle pool,
                                                                    std::string account_id, std::string message_id,
                                                                    std::optional<ClaimGuard> guard,
                                                                    send_transport::SendTransport& transport);

struct RetrySummary {
  std::uint32_t attempted = 0;
  std::uint32_t sent = 0;
  bool stopped_unreachable = false;
};

asio::awaitable<RetrySummary> retry_unreachable_sends_with(db::pool::PoolHandle pool, std::string account_id,
                                                           OptApp app, send_transport::SendTransport& transport);
asio::awaitable<RetrySummary> retry_unreachable_sends(db::pool::PoolHandle pool, std::string account_id, OptApp app);

}  // namespace brimlet::mail::outbox
