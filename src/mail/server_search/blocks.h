#pragma once
// The building blocks of the server search that the sender fill is assembled from: the account's search backend,
// the server folders in scope, one folder's IMAP search, a page of the backend's mail search service, the hits
// without a local copy, and one kept IMAP connection that fetches missing headers. The server search provides
// them; until it does, no blocks are installed and the fill reports that nothing was checked.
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
#include "rt/cancellation.h"

namespace brimlet::mail::server_search {

enum class SearchBackend { OpenSearch, GmailApi, Imap };
std::string_view backend_name(SearchBackend backend) noexcept;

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

// One page of the search service: the sender as "from", the scope's folder paths, newest first.
struct SearchRequest {
  std::vector<std::string> from;
  std::vector<std::string> folder_paths;
  std::uint32_t position = 0;
  std::uint32_t limit = 0;
  bool operator==(const SearchRequest&) const = default;
};
struct SearchHit {
  std::string mailbox;
  std::optional<std::uint32_t> uid;
};
struct SearchPage {
  std::uint64_t total = 0;
  std::vector<SearchHit> hits;
};
struct MissingGroup {
  std::string folder_id;
  std::string full_path;
  std::vector<std::uint32_t> uids;
};

inline constexpr std::uint32_t kSearchPositionCap = 10000;
inline constexpr std::uint32_t kSearchPageSize = 200;
// None at or beyond the position cap; the limit never reaches past it.
std::optional<SearchRequest> build_request(std::string sender, std::vector<std::string> folder_paths,
                                           std::uint32_t position);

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
  virtual asio::awaitable<std::expected<SearchPage, std::string>> search(std::string account_id,
                                                                          SearchRequest request) = 0;
  virtual asio::awaitable<std::expected<std::vector<MissingGroup>, std::string>> resolve_hits(
      db::pool::PoolHandle pool, std::string account_id, std::vector<SearchHit> hits) = 0;
  virtual std::unique_ptr<FolderFillSession> open_fill_session(db::pool::PoolHandle pool, std::string account_id) = 0;
};

}  // namespace brimlet::mail::server_search
