#pragma once
// Planner statistics, refreshed at every start with a bounded ANALYZE so the planner does not work on defaults.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"

namespace brimlet::db::stats {

inline constexpr std::uint32_t kAnalysisLimit = 400;

asio::awaitable<void> refresh(pool::PoolHandle pool);
void log_messages_stat1(Connection& conn, std::string_view label);
// The largest row estimate of the table over its stat rows, or "?".
std::string stat1_row_counts(const std::vector<std::pair<std::string, std::string>>& rows, std::string_view table);
std::optional<std::int64_t> stat_row_count(std::string_view stat);

}  // namespace brimlet::db::stats
