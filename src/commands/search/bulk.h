#pragma once
// Acting on a whole list scope or local search result: the scope resolves into targets, grouped by account into
// chunks of at most 1000, and each chunk goes, one after the other, to the body of the single-purpose command.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/mail/context.h"
#include "commands/mail/delete_classify.h"
#include "error/ipc_error.h"
#include "mail/search/request.h"
#include "mail/search/targets.h"

namespace brimlet::commands::search {

using ::brimlet::mail::search::SearchTarget;

// The variants of a bulk action (outside the record: their member defaults must be complete before the variant).
struct BulkDelete {
  bool permanent = false;
  bool mark_read_first = false;
};
struct BulkMove {
  std::string target_folder_id;
};
struct BulkArchive {};
struct BulkSetRead {
  bool read = false;
};

struct SearchBulkAction {
  using Delete = BulkDelete;
  using Move = BulkMove;
  using Archive = BulkArchive;
  using SetRead = BulkSetRead;
  std::variant<Delete, Move, Archive, SetRead> value;
  std::string debug() const;
  // Marking read also reaches a conversation's members outside the listed folder (never those in trash).
  bool thread_visible() const noexcept;
  bool moves_between_folders() const noexcept;  // Move or Archive: refused over several accounts
};
void from_json(const nlohmann::json& in, SearchBulkAction& out);

inline constexpr std::size_t kBulkChunk = 1000;

struct SearchBulkPlan {
  std::vector<std::string> distinct_from_addrs;
  std::map<std::string, std::vector<std::vector<SearchTarget>>> account_chunks;
  std::uint32_t matched_threads = 0;
  std::uint32_t resolved_messages = 0;
  std::uint32_t skipped_local = 0;
};

struct SearchBulkUndoItem {
  std::string message_id;
  std::string account_id;
  std::string source_folder_id;
  std::optional<std::vector<std::string>> prior_folder_ids;
};

struct SearchBulkOutcome {
  std::uint32_t matched_threads = 0;
  std::uint32_t resolved_messages = 0;
  std::uint32_t applied = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped_local = 0;
  std::vector<std::string> distinct_from_addrs;
  std::vector<SearchBulkUndoItem> undo;
};
void to_json(nlohmann::ordered_json& out, const SearchBulkOutcome& outcome);

SearchBulkPlan plan_search_bulk(std::vector<SearchTarget> targets, const SearchBulkAction& action);

asio::awaitable<SearchBulkOutcome> execute_bulk_plan(const mail::OrganiseContext& ctx, SearchBulkPlan plan,
                                                     const SearchBulkAction& action, std::string_view command);

asio::awaitable<std::expected<SearchBulkOutcome, error::IpcError>> run_list_bulk_action(
    const mail::OrganiseContext& ctx, ::brimlet::mail::search::ListScopeRequest scope, SearchBulkAction action);
asio::awaitable<std::expected<SearchBulkOutcome, error::IpcError>> run_search_bulk_action(
    const mail::OrganiseContext& ctx, ::brimlet::mail::search::SearchThreadRequest request, SearchBulkAction action);

// A search request's targets; a resolver failure text becomes an INTERNAL error split from it.
asio::awaitable<std::expected<std::vector<SearchTarget>, error::IpcError>> resolve_search_scope(
    db::pool::PoolHandle pool, const ::brimlet::mail::search::SearchThreadRequest& request, bool whole_thread);
// The list request's filters as the logs show them.
std::string filters_debug(const ::brimlet::mail::models::ListMessagesRequest& list);

// The delete preflight over a resolved scope: drafts, unsynced messages and targets without a folder one by one,
// every other folder group by one classification.
asio::awaitable<mail::BulkDeletePreflight> tally_planned_delete(db::pool::PoolHandle pool,
                                                                std::vector<SearchTarget> targets);
asio::awaitable<std::expected<mail::BulkDeletePreflight, error::IpcError>> classify_list_bulk_delete(
    db::pool::PoolHandle pool, ::brimlet::mail::search::ListScopeRequest scope);
asio::awaitable<std::expected<mail::BulkDeletePreflight, error::IpcError>> classify_search_bulk_delete(
    db::pool::PoolHandle pool, ::brimlet::mail::search::SearchThreadRequest request);

}  // namespace brimlet::commands::search
