#pragma once
// Removal of attachment folders whose message is gone and of inline files no row links any more.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::inline_images {

// Files and folders younger than this are left to the writers that may still be working on them.
inline constexpr std::chrono::seconds kSweepMinimumAge{600};

// After a committed deletion: removes each message's folder unless another row still points into it. Does
// nothing while the data root is unset; never fails (problems are logged).
asio::awaitable<void> remove_message_attachment_dirs(db::pool::PoolHandle pool, std::vector<std::string> ids);
asio::awaitable<void> remove_message_attachment_dirs_in(db::pool::PoolHandle pool, std::filesystem::path data_root,
                                                        std::vector<std::string> ids);

// Makes the mail store's deletions remove the folders of the deleted messages (in a task of their own).
void install_attachment_dir_remover(db::pool::PoolHandle pool);

// True when some attachment row refers into the message's folder, and also when the query fails.
asio::awaitable<bool> attachment_dir_referenced(db::pool::PoolHandle pool, std::string message_id);

// The once-per-start sweep with the data root and the minimum age above.
asio::awaitable<void> startup_attachment_sweep(db::pool::PoolHandle pool);
asio::awaitable<void> cleanup_orphan_attachment_dirs_in(db::pool::PoolHandle pool, std::filesystem::path data_root,
                                                        std::chrono::seconds minimum_age);

// Synchronous (run it on the blocking pool): removes the inline-shaped files of `folder` that are old enough and
// whose names are not linked; returns how many went.
std::uint64_t remove_unlinked_inline_files(const std::filesystem::path& folder,
                                           const std::unordered_set<std::string>& linked_names,
                                           std::chrono::seconds minimum_age);

}  // namespace brimlet::mail::inline_images
