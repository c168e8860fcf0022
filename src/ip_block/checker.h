#pragma once
// The network-address check: at most one request at a time, shared by every concurrent caller; a 60 s backoff
// after an inconclusive verdict; a bypass with a 5 s minimum gap; and never more than 10 s of waiting for a
// caller. Deadlines are kept on the monotonic clock, so a wall clock set back neither freezes nor opens the check.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "db/pool.h"
#include "ip_block/models.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::ip_block::checker {

inline constexpr std::chrono::milliseconds kBackoff{60'000};
inline constexpr std::chrono::milliseconds kMinimumGap{5'000};
inline constexpr std::chrono::seconds kWaitLimit{10};

// What one check does, from resolving the target to the verdict; replaceable by tests.
using CheckBody = std::function<asio::awaitable<models::IpBlockVerdict>()>;

struct Services {
  CheckBody body;
  rt::Clock* clock = nullptr;  // none: the system clock
};
// Installs what checks run with (the program: the backend check of the main account).
void install(Services services);
// `app`: the windows hear of a backend token the check had to renew.
void install_backend(db::pool::PoolHandle pool, std::shared_ptr<platform::http::ZephHttpClient> client,
                     platform::AppHandle app);

asio::awaitable<models::IpBlockVerdict> check(bool bypass_backoff);
void reset_backoff();

// Checks started since the process began (tests).
std::uint64_t checks_started();
namespace testing {
void reset_state();
}

}  // namespace brimlet::ip_block::checker
