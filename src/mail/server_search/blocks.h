#pragma once
// The building blocks of the server search that the sender fill is assembled from: the account's search backend,
// the server folders in scope, one folder's IMAP search, a page of the backend's mail search service, the hits
// without a local copy, and one kept IMAP connection that fetches missing headers. The server search provides
// them (production_blocks); without blocks the fill reports that nothing was checked.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/opensearch/models.h"
#include "mail/server_search/backend.h"
#include "mail/server_search/reporter.h"
#include "rt/cancellation.h"

namespace brimlet::mail::server_search {


using ScopeFolder = std::pair<std::string, std::string>;  // folder id, full path

struct FolderSearchResult {
  std::string folder_id;
  std::uint64_t server_hits = 0;
  std::uint64_t stored = 0;
  bool partly_failed = false;
};

struct FillReport {
  std::uint64_t stored = 0;
  bool partly_failed = false;
};

struct MissingGroup {
  std::string folder_id;
  std::string full_path;
  std::vector<std::uint32_t> uids;
};

class FolderFillSession {
 public:
  virtual ~FolderFillSession() = default;
  virtual asio::awaitable<std::expected<FillReport, std::string>> fill_reporting(std::string folder_id,
                                                                                 std::string full_path,
                                                                                 std::vector<std::uint32_t> uids,
                                                                                 rt::CancellationToken token) = 0;
  virtual asio::awaitable<void> finish() = 0;
};

class ServerSearchBlocks {
 public:
  virtual ~ServerSearchBlocks() = default;
  virtual asio::awaitable<SearchBackend> resolve_backend(db::pool::PoolHandle pool, std::string account_id) = 0;
  // Server folders of the account among the ids (every one but trash, junk and drafts when none is left).
  virtual asio::awaitable<std::vector<ScopeFolder>> resolve_scope_folders(db::pool::PoolHandle pool,
                                                                          std::string account_id,
                                                                          std::vector<std::string> folder_ids) = 0;
  virtual asio::awaitable<std::expected<FolderSearchResult, std::string>> search_one_folder(
      db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::string full_path,
      std::string text, rt::CancellationToken token) = 0;
  virtual asio::awaitable<std::expected<opensearch::OpenSearchResponse, std::string>> search(
      std::string account_id, opensearch::OpenSearchRequest request) = 0;
  virtual asio::awaitable<std::expected<std::vector<MissingGroup>, std::string>> resolve_hits(
      db::pool::PoolHandle pool, std::string account_id, std::vector<opensearch::OpenSearchHit> hits) = 0;
  virtual std::unique_ptr<FolderFillSession> open_fill_session(db::pool::PoolHandle pool, std::string account_id) = 0;
};

// The blocks of this build: the server search's own scope, backend choice, IMAP search and fill session; the
// search service's page and hit resolution as far as they are built.
std::shared_ptr<ServerSearchBlocks> production_blocks(SearchDeps deps);

}  // namespace brimlet::mail::server_search
