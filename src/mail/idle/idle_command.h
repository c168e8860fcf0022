#pragma once
// IMAP IDLE (RFC 2177) on a session whose reader queues every response: entering IDLE waits for the continuation,
// the wait races "a response is queued", the limit and a stop token, and leaving is the DONE line followed by the
// tagged completion. The wait never reads the socket itself, so giving it up leaves nothing half-read.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <string>

#include "mail/idle/cycle.h"
#include "mail/imap_client/session.h"
#include "rt/cancellation.h"

namespace brimlet::mail::idle {

inline constexpr std::chrono::seconds kIdleStartLimit{30};

struct IdleRun {
  std::string tag;
  bool early_data = false;  // untagged data arrived before the continuation
};

// Sends IDLE and waits for the continuation; a completion instead (NO, BAD) or a lost connection is an error text.
asio::awaitable<std::expected<IdleRun, std::string>> start_idle(imap_client::ImapSession& session);

// Ends with NewData when an untagged response is queued (it stays in the unsolicited queue), TimedOut after
// `limit`, Interrupted when `stop` is cancelled or the connection ends, Error (text in `error`) otherwise.
asio::awaitable<WaitOutcome> wait_idle(imap_client::ImapSession& session, const IdleRun& run,
                                       rt::Clock::duration limit, rt::CancellationToken stop, std::string& error);

// DONE, then the tagged completion within `limit`; untagged data meanwhile goes to the unsolicited queue.
asio::awaitable<DoneResult> done_idle(imap_client::ImapSession& session, const IdleRun& run,
                                      std::chrono::seconds limit, std::string& error);

}  // namespace brimlet::mail::idle
