#pragma once
// Pushing local read and starred marks of IMAP memberships to the server, reading the flags back and settling
// each membership by compare-and-set, so that a change made meanwhile keeps its mark.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/op_queue/executor.h"
#include "mail/op_queue/imap_session.h"
#include "mail/op_queue/store.h"

namespace brimlet::mail::op_queue {

// The four STORE groups of a folder, in sending order: +Seen, -Seen, +Flagged, -Flagged.
struct FlagStoreGroups {
  std::vector<std::pair<std::string, std::vector<std::uint32_t>>> groups;
};
FlagStoreGroups flag_store_groups(const std::vector<DirtyBridge>& rows);

// One settle: the pushed values and the server's answer for one membership.
struct FlagSettle {
  DirtyBridge row;
  std::vector<std::string> server_flags;  // as read back: "Seen", ..., Custom("kw")
};
// Settles a batch in one short transaction; each row keeps its own guard. Per row: true when it changed.
asio::awaitable<std::expected<std::vector<bool>, std::string>> settle_flags_cas(db::pool::PoolHandle pool,
                                                                                std::vector<FlagSettle> batch,
                                                                                std::uint32_t uid_validity);
// Removes a membership the server no longer has (never a local draft's), and the message when it was the last.
asio::awaitable<std::expected<bool, std::string>> remove_deleted_flag_bridge_cas(db::pool::PoolHandle pool,
                                                                                 DirtyBridge row,
                                                                                 std::uint32_t uid_validity);

namespace handlers {
struct FolderPush {
  std::uint64_t applied = 0;
  std::optional<std::string> error;
};
asio::awaitable<FolderPush> push_folder_flags(QueueSession& qs, db::pool::PoolHandle pool, std::string account_id,
                                              std::string folder_id, std::vector<DirtyBridge> rows,
                                              rt::CancellationToken token);
}  // namespace handlers

}  // namespace brimlet::mail::op_queue
