#pragma once
// The work of one backfill run: which unit comes next (older mail of a folder, previews, priorities, or the Gmail
// all-mail label), the batch that runs it, and the run loop with its pauses, deferrals and progress events.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "mail/storage/records.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "sync/metadata_backfill.h"
#include "sync/sync_error.h"

namespace brimlet::sync::metadata_backfill {

using mail::storage::Folder;
using provider::SyncError;
using Targets = std::vector<std::pair<std::string, std::int64_t>>;  // (message id, UID)

struct WorkItem {
  enum class Kind { Imap, ImapPreview, ImapPriority, Gmail };
  Kind kind = Kind::Imap;
  std::string folder_id;
  Targets targets;
  // "Imap { folder_id: \"..\" }", "ImapPreview { folder_id: \"..\", targets: N }", ...
  std::string printed() const;
  bool operator==(const WorkItem&) const = default;
};

struct BatchOutcome {
  std::int64_t fetched = 0;
  bool has_more = false;
  bool busy = false;
  bool zero_updates = false;
  // Older mail only: the folder has had no regular pass yet, so this run cannot walk it (not a held lock).
  bool awaiting_first_pass = false;
};

// The folder's LIST attributes name \Noselect.
bool is_noselect(const Folder& folder);
// 0 for INBOX (by type or name), 1 otherwise; lower goes first.
int backfill_rank(const Folder& folder);

// What next_work needs of the store besides the folder list.
struct WorkSources {
  std::function<asio::awaitable<std::expected<std::vector<Folder>, std::string>>()> folders;
  std::function<asio::awaitable<std::expected<std::set<std::string>, std::string>>()> preview_folders;
  std::function<asio::awaitable<std::expected<Targets, std::string>>(std::string folder_id, std::int64_t limit)>
      preview_targets;
  std::function<asio::awaitable<std::expected<std::optional<std::pair<std::string, Targets>>, std::string>>(
      std::set<std::string> excluded, std::int64_t limit)>
      priority_batch;
  std::function<std::int64_t(const std::string& folder_id)> priority_limit;
};
WorkSources store_sources(db::pool::PoolHandle pool, std::string account_id);

// None when nothing is left.
asio::awaitable<std::expected<std::optional<WorkItem>, std::string>> next_work(const WorkSources& sources,
                                                                              ProviderKind provider, bool enabled,
                                                                              const std::set<std::string>& deferred);

// The batches, reached through seams: the IMAP and Gmail providers install theirs at start (sync/imap_provider,
// sync/gmail_provider); one not installed (a unit run) fails keyed.
struct BatchSeams {
  std::function<asio::awaitable<std::expected<BatchOutcome, SyncError>>(db::pool::PoolHandle, std::string account_id,
                                                                        WorkItem, rt::CancellationToken)>
      imap_older;
  std::function<asio::awaitable<std::expected<BatchOutcome, SyncError>>(db::pool::PoolHandle, std::string account_id,
                                                                        WorkItem, rt::CancellationToken)>
      preview_sweep;
  std::function<asio::awaitable<std::expected<BatchOutcome, SyncError>>(db::pool::PoolHandle, std::string account_id,
                                                                        WorkItem, rt::CancellationToken)>
      priority_sweep;
  // The outcome and the rate-limit answers the Gmail client saw.
  std::function<asio::awaitable<std::pair<std::expected<BatchOutcome, SyncError>, std::uint32_t>>(
      db::pool::PoolHandle, std::string account_id, WorkItem, rt::CancellationToken)>
      gmail_older;
  std::function<asio::awaitable<std::expected<Targets, std::string>>(db::pool::PoolHandle, std::string account_id,
                                                                     std::string folder_id, std::int64_t limit)>
      list_preview_sweep_targets;
};
BatchSeams& batch_seams();

// One run of an account's backfill task: the default run of every started task.
asio::awaitable<void> run_backfill_work(std::optional<platform::AppHandle> app, std::string account_id,
                                        db::pool::PoolHandle pool, rt::CancellationToken task_token,
                                        rt::CancellationToken account_token, ProviderKind provider, bool enabled);

}  // namespace brimlet::sync::metadata_backfill
