#pragma once
// The start gate: before the main screen, a normal start, a notice, a maintenance block or a forced update,
// failing open to a normal start; and hiding a notice for the rest of the local day.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "gate/fetcher.h"
#include "gate/models.h"
#include "rt/clock.h"

namespace brimlet::gate {

inline constexpr std::int64_t kAppSchema = 1;

namespace decider {
// The decision over a parsed document at `now_ms` for the installed version (pure apart from one warning memo).
models::GateDecision decide(const models::NoticeJson& notice, std::int64_t now_ms, std::string_view installed,
                            std::string_view notice_domain);
}  // namespace decider

namespace manager {
// The local date, "%Y-%m-%d".
std::string today();
asio::awaitable<models::GateDecision> evaluate(db::pool::PoolHandle pool, std::string installed_version,
                                               rt::Clock& clock = rt::system_clock());
asio::awaitable<std::expected<void, error::IpcError>> suppress_notice_today(db::pool::PoolHandle pool,
                                                                            std::optional<std::string> key);
}  // namespace manager

}  // namespace brimlet::gate
