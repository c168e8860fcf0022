/*
 * Holds the one table of IMAP synchronisation functions for the process and fills it with defaults
 * that answer with an error.
 */
#include "sync/imap_seam.h"

namespace brimlet::sync::imap {

SyncError unavailable(std::string_view what) {
  return SyncError::protocol("error.sync.imap_sync_unavailable: " + std::string(what));
}

// Returns a reference to the single table, so a function assigned through it is what later callers
// get.
ImapSyncSeams& seams() {
  // Never destroyed: detached tasks may still use a seam while the process exits.
  static auto* s = new ImapSyncSeams{
      [](db::pool::PoolHandle, std::string, rt::CancellationToken)
          -> asio::awaitable<std::expected<std::vector<Folder>, SyncError>> {
        co_return std::unexpected(unavailable("sync_folders"));
      },
      [](db::pool::PoolHandle, std::string, Folder, rt::CancellationToken)
          -> asio::awaitable<std::expected<std::uint64_t, SyncError>> {
        co_return std::unexpected(unavailable("sync_single_folder_with_session"));
      }};
  return *s;
}

}  // namespace brimlet::sync::imap
