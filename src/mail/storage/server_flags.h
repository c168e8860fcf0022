#pragma once
// Writers that mirror the server's view of existing memberships: flags reported by the server, sizes measured on
// it, previews recovered from stored bodies, and the removal of memberships whose UIDs the server no longer has.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::storage {

enum class BridgeFlagWrite : std::uint8_t {
  changed,
  unchanged,  // no such membership, or it already holds these flags
  dirty,      // a local change waits for its push: the server's flags are not written
};

// The membership's flags and five marks, and the message row's, from a server flags JSON text; a membership
// marked flags_dirty is left alone. One transaction.
asio::awaitable<std::expected<BridgeFlagWrite, std::string>> update_bridge_flags(db::pool::PoolHandle pool,
                                                                                 std::string message_id,
                                                                                 std::string folder_id,
                                                                                 std::string flags_json);

// UID -> message id for the UIDs the folder holds (looked up 500 at a time).
asio::awaitable<std::expected<std::map<std::uint32_t, std::string>, std::string>> load_uid_message_map(
    db::pool::PoolHandle pool, std::string folder_id, std::vector<std::uint32_t> uids);

// The folder's UIDs, ascending.
asio::awaitable<std::expected<std::vector<std::int64_t>, std::string>> folder_uids(db::pool::PoolHandle pool,
                                                                                   std::string folder_id);

// Removes the folder's memberships of these UIDs in one transaction (unsent local drafts keep theirs without
// UID) and deletes the messages left in no folder. The number of memberships removed.
asio::awaitable<std::expected<std::int64_t, std::string>> remove_stale_bridge_entries(
    db::pool::PoolHandle pool, std::string folder_id, std::vector<std::int64_t> stale_uids);

// Writes each message's measured size, 500 rows per transaction, touching only rows whose size differs.
asio::awaitable<std::expected<void, std::string>> update_message_sizes(
    db::pool::PoolHandle pool, std::vector<std::pair<std::string, std::int64_t>> sizes);

// Fills the missing previews of messages whose body is stored, from that body (pages of 100, at most 2,000 rows);
// a body that gives no preview leaves the empty text. The number of rows that received a preview.
using PreviewMaker = std::function<std::optional<std::string>(const std::optional<std::string>& text,
                                                              const std::optional<std::string>& html)>;
asio::awaitable<std::expected<std::size_t, std::string>> backfill_previews_from_bodies(db::pool::PoolHandle pool,
                                                                                       std::string account_id,
                                                                                       PreviewMaker make_preview);

// Marks the account's bodies without any "cid:" reference as resolved. The number of rows marked.
asio::awaitable<std::expected<std::int64_t, std::string>> mark_bodies_without_cid_resolved(db::pool::PoolHandle pool,
                                                                                          std::string account_id);

}  // namespace brimlet::mail::storage
