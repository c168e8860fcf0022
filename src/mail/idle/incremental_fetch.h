#pragma once
// One incremental fetch of the INBOX on the IDLE loop's own session, after the server reported news: headers above
// the stored cursor, up to 20 bodies, flags, the INBOX window reconcile, the badge and the change event.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/idle/neighbours.h"
#include "mail/imap_client/session.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "rt/clock.h"

namespace brimlet::mail::idle {

inline constexpr std::chrono::seconds kFolderLockLimit{120};

struct FetchContext {
  std::string account_id;
  db::pool::PoolHandle pool;
  imap_client::ImapSession* session = nullptr;
  const platform::AppHandle* app = nullptr;
  bool condstore_used = false;
  std::optional<std::uint32_t> uid_validity;
  rt::CancellationToken cancel;
  std::optional<rt::Clock::time_point>* last_full_flag_sweep = nullptr;  // the loop's, read and written here
  IdleNeighbours* neighbours = nullptr;
  rt::Clock* clock = nullptr;
};

struct FetchOutcome {
  std::vector<ArrivalCandidate> candidates;
  bool unusable = false;
};

asio::awaitable<std::expected<FetchOutcome, std::string>> incremental_fetch_with_context(FetchContext context);

}  // namespace brimlet::mail::idle
