#pragma once
// The reading side of inline files: content id to file of a message, and the restoration of bodies saved with
// links of the retired inline scheme (to cid: references, or to data: URLs read from the files on disk).
#include <asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::inline_images {

using CidPath = std::pair<std::string, std::string>;  // (content id, local path)

struct Restored {
  std::string html;
  std::size_t replaced = 0;
};

// Never fails: a query error gives an empty list.
asio::awaitable<std::vector<CidPath>> load_inline_cid_paths(db::pool::PoolHandle pool, std::string message_id);

Restored restore_legacy_inline_cids(std::string html, const std::vector<CidPath>& pairs);

// `attachments_root` is the data root joined with "attachments". A message id that is not a plain folder name
// gives the HTML unchanged.
asio::awaitable<Restored> restore_legacy_inline_from_disk(std::filesystem::path attachments_root,
                                                          std::string message_id, std::string html);

}  // namespace brimlet::mail::inline_images
