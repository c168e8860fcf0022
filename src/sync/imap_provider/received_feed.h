#pragma once
// The senders of saved mail handed to the recipient suggestions after their chunk committed: one batch per
// account at a time, recorded in the background, so the header backlog never waits for them. The store installs
// the sink; without one the senders are only counted.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"

namespace brimlet::sync::imap_provider {

struct ReceivedSender {
  std::string email;
  std::optional<std::string> name;
  std::string at;  // the message's date, RFC 3339 UTC
};
using ReceivedSink = std::function<asio::awaitable<std::expected<void, std::string>>(
    db::pool::PoolHandle, std::string account_id, std::vector<ReceivedSender>)>;

void install_received_sink(ReceivedSink sink);
// Queues the senders behind the account's running batch, or starts one.
void feed_received_senders(db::pool::PoolHandle pool, std::string account_id, std::vector<ReceivedSender> senders);

}  // namespace brimlet::sync::imap_provider
