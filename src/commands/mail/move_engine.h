#pragma once
// The local move: memberships of one account move into one target folder, and the server moves (one IMAP move
// per source folder, or Gmail label changes per source folder) are queued in the same transaction. Planning reads
// outside any transaction; apply re-checks inside it what may have changed since, and answers per message.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "commands/mail/context.h"
#include "commands/mail/move_result.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/records.h"

namespace brimlet::commands::mail {

struct LocalMoveOutcome {
  std::vector<MoveItemResult> results;
  std::string account_id;
  std::set<std::string> touched_folder_ids;
  KickAccounts kick_accounts;
};

struct PlannedMove {
  ::brimlet::mail::storage::Folder source;
  std::string message_id;
  std::optional<std::string> header_message_id;
  std::size_t index = 0;
  bool is_gmail = false;
};

struct MovePlan {
  ::brimlet::mail::storage::Folder target;
  std::vector<std::string> message_ids;
  std::vector<std::optional<MoveItemResult>> slots;
  std::vector<PlannedMove> planned;
  std::vector<std::pair<std::size_t, std::size_t>> duplicates;  // (entry, its first occurrence)
};

using MoveCall = asio::awaitable<std::expected<LocalMoveOutcome, error::IpcError>>;

// Entry i of `source_folder_ids` names where the user saw message i; a list of another length is ignored.
MoveCall move_messages_local(db::pool::PoolHandle pool, std::vector<std::string> message_ids,
                             std::string target_folder_id,
                             std::optional<std::vector<std::string>> source_folder_ids);

// The two phases on their own (move_messages_local runs them back to back).
asio::awaitable<std::expected<MovePlan, error::IpcError>> plan_moves(
    db::pool::PoolHandle pool, std::vector<std::string> message_ids, std::string target_folder_id,
    std::optional<std::vector<std::string>> source_folder_ids);
MoveCall apply_moves(db::pool::PoolHandle pool, MovePlan plan);

}  // namespace brimlet::commands::mail
