#pragma once
// The clean-up of a message's attachment cache folder after its stored content was replaced: files made from the
// old content go, files another row still points at stay, and so does the exported "original.eml". Entries are
// compared by file identity (device and inode), and no symbolic link is ever followed, so a link planted in the
// folder can neither protect nor expose anything outside it.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>

#include "db/pool.h"

namespace brimlet::mail::reading {

// Never fails: every problem is logged and leaves the files where they are.
asio::awaitable<void> clear_attachment_cache(db::pool::PoolHandle pool, std::filesystem::path data_root,
                                             std::string message_id);

}  // namespace brimlet::mail::reading
