#pragma once
// The running server searches and the search-service searches that can be paged further. Every account of a
// search is one detached task; the manager keeps only its registries, each behind its own async mutex, always
// taken running-first and never held across a network call.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mail/server_search/backend.h"
#include "mail/server_search/paging.h"
#include "mail/server_search/reporter.h"
#include "mail/server_search/request.h"
#include "rt/cancellation.h"
#include "rt/mutex.h"

namespace brimlet::mail::server_search {

struct ActiveSearch {
  std::string account_id;
  std::optional<std::string> group_id;
  rt::CancellationToken cancel;
  std::shared_ptr<GroupState> group;
};

struct PagingEntry {
  paging::PagingSession session;
  std::string account_id;
  std::optional<std::string> group_id;
};

struct SearchRegistries {
  rt::Mutex running_lock;
  std::map<std::string, ActiveSearch> running;
  rt::Mutex paging_lock;
  std::map<std::string, PagingEntry> paging;
};

// One backend's search of one account; the search service's answers the session to page on from.
using BackendRun = std::function<asio::awaitable<std::optional<paging::PagingSession>>(
    const SearchReporter& reporter, const SearchDeps& deps, const SearchRequest& request, rt::CancellationToken token)>;
// A further page of a search-service session: true when it ended with its completion.
using PageRun = std::function<asio::awaitable<bool>(const SearchReporter& reporter, const SearchDeps& deps,
                                                    paging::PagingSession& session, rt::CancellationToken token)>;

// Each one left empty is this build's own (tests put scripted ones in their place).
struct SearchBackends {
  BackendRun imap;
  BackendRun gmail;
  BackendRun opensearch;
  PageRun next_page;
  std::function<asio::awaitable<SearchBackend>(db::pool::PoolHandle pool, std::string account_id)> choose;
};
// The empty members filled with this build's backends.
SearchBackends with_production_backends(SearchBackends backends);

class ServerSearchManager {
 public:
  // Defined here so that every holder of the application state can build one without the search's code.
  explicit ServerSearchManager(SearchBackends backends = {}) : backends_(std::move(backends)) {}

  asio::awaitable<std::string> start(SearchDeps deps, SearchRequest request);
  // Fails with "error.mail.unified_search_requires_accounts" when no account is left.
  asio::awaitable<std::expected<std::string, std::string>> start_group(SearchDeps deps, SearchRequest request,
                                                                       std::vector<std::string> account_ids);
  // The search id of a single search, or of a group; an unknown id changes nothing.
  asio::awaitable<void> cancel(std::string search_id);
  // Starts the next page of every continuable session of the search; true when one started.
  asio::awaitable<bool> continue_paging(SearchDeps deps, std::string search_id);

  asio::awaitable<void> spawn_one(SearchDeps deps, SearchRequest request, std::string task_key,
                                  std::optional<std::pair<std::string, std::shared_ptr<GroupState>>> group,
                                  rt::CancellationToken cancel, SearchReporter reporter);

  // For the tests: the registries' sizes.
  asio::awaitable<std::pair<std::size_t, std::size_t>> registry_sizes();
  const std::shared_ptr<SearchRegistries>& registries() const noexcept { return registries_; }

 private:
  SearchBackends backends_;
  std::shared_ptr<SearchRegistries> registries_ = std::make_shared<SearchRegistries>();
};

// The last step of every account task: the group counted down (and completed by its last account), the running
// entry removed, and a session to page on from stored unless the search was cancelled.
asio::awaitable<void> finish_task(std::optional<paging::PagingSession> session, std::optional<std::string> group_id,
                                  std::shared_ptr<SearchRegistries> registries, const SearchReporter& reporter,
                                  std::string task_key, std::string account_id, rt::CancellationToken cancel,
                                  std::shared_ptr<GroupState> group);

// A random UUID version 4, lower-case and hyphenated.
std::string new_search_id();

}  // namespace brimlet::mail::server_search
