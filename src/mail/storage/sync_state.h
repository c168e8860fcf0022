#pragma once
// Per-folder sync cursors and badge counts. Each operation is one statement on a pooled connection; the rules
// that highest_modseq only rises and sync_oldest_uid only falls live in the statements' WHERE clauses, so writers
// racing on one folder cannot break them, and unread is always recounted from the bridges.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <map>
#include <set>
#include <vector>
#include <string>

#include "db/pool.h"

namespace brimlet::mail::storage::sync_state {

template <typename T>
using Result = asio::awaitable<std::expected<T, std::string>>;

Result<void> update_folder_status(db::pool::PoolHandle pool, std::string folder_id, std::int64_t total,
                                  std::optional<std::int64_t> uid_next);
Result<std::optional<std::int64_t>> get_highest_modseq(db::pool::PoolHandle pool, std::string folder_id);
Result<void> update_highest_modseq(db::pool::PoolHandle pool, std::string folder_id, std::int64_t modseq);
// 0 when the folder row does not exist.
Result<std::int64_t> get_last_uid(db::pool::PoolHandle pool, std::string folder_id);
// A missing folder is a failure "폴더 없음: <id>".
Result<std::optional<std::int64_t>> get_sync_oldest_uid(db::pool::PoolHandle pool, std::string folder_id);
Result<void> update_sync_oldest_uid(db::pool::PoolHandle pool, std::string folder_id, std::int64_t uid);
Result<void> mark_fully_fetched(db::pool::PoolHandle pool, std::string folder_id);
// UIDs of this folder that queued moves and expunges (of the folder's current UIDVALIDITY) are taking out.
Result<std::set<std::int64_t>> get_pending_op_source_uids(db::pool::PoolHandle pool, std::string folder_id);
// UID -> message id of the folder's memberships with those UIDs, looked up 500 UIDs to a statement; UIDs without
// a membership are absent.
Result<std::map<std::uint32_t, std::string>> get_uid_message_map_for_uids(db::pool::PoolHandle pool,
                                                                          std::string folder_id,
                                                                          std::vector<std::uint32_t> uids);
Result<void> refresh_folder_badges(db::pool::PoolHandle pool, std::string folder_id);

// The folder's memberships that carry a server UID.
Result<std::int64_t> count_server_rows(db::pool::PoolHandle pool, std::string folder_id);
// Between two SELECTs the server's count moves as the rows stored from it do: the total moves by the change in
// those rows since `rows_before` (never below zero). Answers the rows stored now.
Result<std::int64_t> follow_server_rows(db::pool::PoolHandle pool, std::string folder_id, std::int64_t rows_before);

}  // namespace brimlet::mail::storage::sync_state
