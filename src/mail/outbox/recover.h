#pragma once
// Sends the previous run left unfinished: a message still "sending" may or may not have left, one still queued in
// the Outbox never started. Both become failed sends the user can retry by hand. Only rows written before this
// run's start are touched: the cutoff and updated_at are RFC 3339 UTC texts of the same form, compared as text.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>

#include "db/pool.h"

namespace brimlet::mail::outbox {

struct RecoveredSends {
  std::int64_t interrupted = 0;  // were "sending"
  std::int64_t not_started = 0;  // queued in the Outbox, never claimed
};

// "error.mail.recover_interrupted_failed: ..." on a database error. `now` is written to updated_at.
asio::awaitable<std::expected<RecoveredSends, std::string>> recover_interrupted_sends(db::pool::PoolHandle pool,
                                                                                    std::string startup_cutoff,
                                                                                    std::string now);

}  // namespace brimlet::mail::outbox
