// What this build installs: the backends of the search task and the blocks of the sender fill.
#include "mail/server_search/blocks.h"
#include "mail/server_search/gmail_run.h"
#include "mail/server_search/imap.h"
#include "mail/server_search/imap_run.h"
#include "mail/server_search/manager.h"
#include "mail/server_search/opensearch_run.h"
#include "mail/opensearch/client.h"
#include "mail/opensearch/resolve.h"
#include "mail/server_search/scope.h"

namespace brimlet::mail::server_search {
namespace {

asio::awaitable<std::optional<paging::PagingSession>> imap_backend(const SearchReporter& reporter,
                                                                   const SearchDeps& deps,
                                                                   const SearchRequest& request,
                                                                   rt::CancellationToken token) {
  co_await imap_run::run_imap_search(reporter, deps, request, std::move(token));
  co_return std::nullopt;
}

asio::awaitable<std::optional<paging::PagingSession>> gmail_backend(const SearchReporter& reporter,
                                                                    const SearchDeps& deps,
                                                                    const SearchRequest& request,
                                                                    rt::CancellationToken token) {
  co_await gmail_run::run_gmail_search(reporter, deps, request, std::move(token));
  co_return std::nullopt;
}

class FillSessionBlock final : public FolderFillSession {
 public:
  FillSessionBlock(db::pool::PoolHandle pool, std::string account_id) : inner_(std::move(pool), std::move(account_id)) {}
  asio::awaitable<std::expected<FillReport, std::string>> fill_reporting(std::string folder_id, std::string full_path,
                                                                         std::vector<std::uint32_t> uids,
                                                                         rt::CancellationToken token) override {
    auto filled = co_await inner_.fill_reporting(std::move(folder_id), std::move(full_path), std::move(uids),
                                                  std::move(token));
    if (!filled) co_return std::unexpected(filled.error());
    co_return FillReport{filled->saved, filled->incomplete};
  }
  asio::awaitable<void> finish() override { co_await inner_.finish(); }

 private:
  imap::FolderFillSession inner_;
};

class ProductionBlocks final : public ServerSearchBlocks {
 public:
  explicit ProductionBlocks(SearchDeps deps) : deps_(std::move(deps)) {}
  asio::awaitable<SearchBackend> resolve_backend(db::pool::PoolHandle pool, std::string account_id) override {
    auto chosen = co_await backend::resolve_backend(std::move(pool), std::move(account_id));
    co_return chosen;
  }
  asio::awaitable<std::vector<ScopeFolder>> resolve_scope_folders(db::pool::PoolHandle pool, std::string account_id,
                                                                  std::vector<std::string> folder_ids) override {
    mail::search::SearchFilters filters;
    filters.folder_ids = std::move(folder_ids);
    ServerSearchScope whole{ServerSearchScope::Account{}};
    auto resolved = co_await scope::resolve_scope_folders(std::move(pool), std::move(account_id), whole, filters);
    std::vector<ScopeFolder> out;
    for (auto& f : resolved.folders) out.emplace_back(std::move(f.id), std::move(f.full_path));
    co_return out;
  }
  asio::awaitable<std::expected<FolderSearchResult, std::string>> search_one_folder(
      db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::string full_path,
      std::string text, rt::CancellationToken token) override {
    auto found = co_await imap::search_one_folder(std::move(account_id), std::move(folder_id), std::move(full_path),
                                                  std::move(text), std::move(pool), std::move(token));
    if (!found) co_return std::unexpected(found.error());
    co_return FolderSearchResult{found->folder_id, found->server_hits, found->new_count, found->incomplete};
  }
  asio::awaitable<std::expected<opensearch::OpenSearchResponse, std::string>> search(
      std::string account_id, opensearch::OpenSearchRequest request) override {
    opensearch::client::SearchCallDeps call{deps_.pool, deps_.app, deps_.http};
    auto answer = co_await opensearch::client::search(call, std::move(account_id), std::move(request));
    if (!answer) co_return std::unexpected(answer.error().display());
    co_return std::move(*answer);
  }
  asio::awaitable<std::expected<std::vector<MissingGroup>, std::string>> resolve_hits(
      db::pool::PoolHandle pool, std::string account_id, std::vector<opensearch::OpenSearchHit> hits) override {
    auto resolved = co_await opensearch::resolve::resolve_hits(std::move(pool), std::move(account_id), hits);
    if (!resolved) co_return std::unexpected(resolved.error());
    std::vector<MissingGroup> out;
    for (auto& f : resolved->to_fetch) out.push_back({std::move(f.folder_id), std::move(f.full_path), std::move(f.uids)});
    co_return out;
  }
  std::unique_ptr<FolderFillSession> open_fill_session(db::pool::PoolHandle pool, std::string account_id) override {
    return std::make_unique<FillSessionBlock>(std::move(pool), std::move(account_id));
  }

 private:
  SearchDeps deps_;
};

}  // namespace

SearchBackends with_production_backends(SearchBackends backends) {
  if (!backends.imap) backends.imap = imap_backend;
  if (!backends.gmail) backends.gmail = gmail_backend;
  if (!backends.opensearch) backends.opensearch = opensearch_run::run_opensearch_search;
  if (!backends.next_page) backends.next_page = opensearch_run::run_opensearch_page;
  if (!backends.choose) backends.choose = backend::resolve_backend;
  return backends;
}

std::shared_ptr<ServerSearchBlocks> production_blocks(SearchDeps deps) {
  return std::make_shared<ProductionBlocks>(std::move(deps));
}

}  // namespace brimlet::mail::server_search
