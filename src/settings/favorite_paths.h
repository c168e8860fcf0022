#pragma once
// Favourite mail folders follow their folders when these are renamed or moved.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "platform/app_handle.h"
#include "settings/repo.h"

namespace brimlet::settings::favorite_paths {

// The main account keeps its favourites in scope "email"; a synced sub account in "account:<id>".
struct FavoriteTarget {
  std::optional<std::string> sub_account_id;  // nullopt: the main account
  std::string scope() const;
  bool operator==(const FavoriteTarget&) const = default;
};

std::optional<std::string> canonical_favorite_path(std::string_view path, std::string_view delimiter);
std::optional<std::vector<std::string>> rename_favorite_entries(const std::vector<std::string>& entries,
                                                                std::string_view old_path, std::string_view new_path);

asio::awaitable<SettingsResult<std::optional<FavoriteTarget>>> favorite_target(db::pool::PoolHandle pool,
                                                                               std::string account_id);

struct Rewritten {
  FavoriteTarget target;
  std::vector<std::string> entries;
};
asio::awaitable<SettingsResult<std::optional<Rewritten>>> rewrite_in_db(db::pool::PoolHandle pool, std::string account_id,
                                                                        std::string old_path, std::string new_path,
                                                                        std::string delimiter);

// Best effort after a folder rename or move: never fails the folder operation.
asio::awaitable<void> rewrite_after_folder_path_change(db::pool::PoolHandle pool, platform::AppHandle app,
                                                       std::string account_id, std::string old_path,
                                                       std::string new_path, std::string delimiter);

}  // namespace brimlet::settings::favorite_paths
