/*
 * Reduces a delete request to a plan before anything is changed. classify_delete answers with one
 * of the four DeletePlan alternatives, and the code that carries out deletes branches on which one
 * it holds. Each alternative carries just the data its own branch needs, while refusals travel
 * separately as an IpcError. A SourceFolderMemo is passed by reference, so calls for one batch can
 * share it.
 */
#pragma once
// How each message would be deleted: moved to trash, deleted for good (queued expunge or Gmail delete), or removed
// locally because the server never had it. Reads only; the acting step re-checks inside its own transaction.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/records.h"

namespace brimlet::commands::mail {

struct DeleteItem {
  std::string message_id;
  std::optional<std::string> source_folder_id;
  bool permanent = false;
  bool operator==(const DeleteItem&) const = default;
};
void from_json(const nlohmann::json& in, DeleteItem& out);

enum class DeleteOutcome { trashed, hard_deleted, permanently_deleted };
std::string_view delete_outcome_text(DeleteOutcome outcome) noexcept;

struct HardDelete {
  // When set, the server draft is dealt with before the local row; when empty, only local removal
  // is left to do.
  std::optional<std::string> gmail_draft_id;
  bool operator==(const HardDelete&) const = default;
};
struct FailedSendCleanup {
  bool operator==(const FailedSendCleanup&) const = default;
};
struct TrashPlan {
  std::string source_folder_id;
  bool operator==(const TrashPlan&) const = default;
};
struct PermanentPlan {
  // Bulk deletes group by this folder together with the account id.
  std::string source_folder_id;
  bool operator==(const PermanentPlan&) const = default;
};
using DeletePlan = std::variant<HardDelete, FailedSendCleanup, TrashPlan, PermanentPlan>;
DeleteOutcome outcome_of(const DeletePlan& plan) noexcept;

struct DeletePreflightResult {
  std::string message_id;
  std::optional<DeleteOutcome> outcome;
  std::optional<error::IpcError> error;
};
void to_json(nlohmann::ordered_json& out, const DeletePreflightResult& result);

struct BulkDeletePreflight {
  std::uint32_t resolved_messages = 0;
  std::uint32_t trashed = 0;
  std::uint32_t permanent = 0;
  std::uint32_t errors = 0;
  bool operator==(const BulkDeletePreflight&) const = default;
};
void to_json(nlohmann::ordered_json& out, const BulkDeletePreflight& counts);

// Per call: each source folder's trash status and pending Sent-copy appends, read once.
class SourceFolderMemo {
 public:
  struct Entry {
    bool is_trash = false;
    std::set<std::string> pending_ids;
  };
  asio::awaitable<std::expected<const Entry*, error::IpcError>> load(db::pool::PoolHandle pool,
                                                                    std::string folder_id);
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  // An unordered_map keeps its elements' addresses when it rehashes, so a pointer to an Entry in
  // it survives later insertions but not the memo itself.
  std::unordered_map<std::string, Entry> entries_;
};

// The message and the memo come in by reference, so the caller must keep both alive until the
// awaited result arrives.
asio::awaitable<std::expected<DeletePlan, error::IpcError>> classify_delete(
    db::pool::PoolHandle pool, const ::brimlet::mail::storage::Message& message, std::string message_id,
    std::optional<std::string> source_folder_id, bool permanent, SourceFolderMemo& memo);

asio::awaitable<std::vector<DeletePreflightResult>> preflight_delete(db::pool::PoolHandle pool,
                                                                     std::vector<DeleteItem> items);

}  // namespace brimlet::commands::mail
