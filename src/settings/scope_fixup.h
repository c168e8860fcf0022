#pragma once
// One-shot moves of settings keys that once lived in another scope, and the seeding of the passthrough slots.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "settings/repo.h"

namespace brimlet::settings::scope_fixup {

struct Entry {
  std::string_view name;
  std::string_view source_scope;
  std::string_view target_scope;
  std::vector<std::string_view> keys;
};
const std::vector<Entry>& entries();

asio::awaitable<void> run_once(db::pool::PoolHandle pool);
// Moves one entry's keys; answers how many were moved.
asio::awaitable<std::expected<std::size_t, std::string>> migrate(const SettingsRepo& repo, const Entry& entry);
// Removes the row of (scope, key), live or tombstone, on the connection or transaction given.
std::expected<void, std::string> delete_source_row(db::Connection& conn, std::string_view scope, std::string_view key);
asio::awaitable<std::expected<void, std::string>> delete_source_row(db::pool::PoolHandle pool, std::string scope,
                                                                    std::string key);

}  // namespace brimlet::settings::scope_fixup
