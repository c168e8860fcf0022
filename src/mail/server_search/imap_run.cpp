/*
 * Searches an account's folders over IMAP, one spawned task per folder, with a semaphore bounding
 * how many work at a time. The tasks share one RunState, whose counters they change under its
 * mutex, and each reports through its own copy of the reporter. run_imap_search starts them, joins
 * them and only then reads the total it hands to finish_search. An authentication failure in one
 * folder cancels the token the tasks share, which stops the folders still waiting for a permit.
 */
#include "mail/server_search/imap_run.h"

#include <memory>

#include "logging/log.h"
#include "logging/redact.h"
#include "mail/server_search/imap.h"
#include "mail/server_search/scope.h"
#include "rt/mutex.h"
#include "rt/semaphore.h"
#include "rt/task.h"
#include "sync/imap_provider/classify.h"

namespace brimlet::mail::server_search::imap_run {
namespace {

constexpr std::string_view kImapRunTarget = "brimlet_desktop_lib::mail::server_search::imap_run";

// processed and total_new are guarded by counts_lock. total_folders is set before the first task
// starts and only read after that, so it needs no lock.
struct RunState {
  rt::Semaphore permits{imap::kFoldersAtOnce};
  rt::Mutex counts_lock;
  std::uint64_t processed = 0;
  std::uint64_t total_new = 0;
  std::uint64_t total_folders = 0;
};

asio::awaitable<void> folder_task(SearchReporter reporter, std::string account_id, scope::FolderRef folder,
                                  std::string keyword, rt::CancellationToken cancel, db::pool::PoolHandle pool,
                                  std::shared_ptr<RunState> state) {
  auto permit = co_await state->permits.acquire();
  // Checked after the permit is held, since the search may be cancelled while this folder waits
  // its turn. A folder dropped here is not counted, so processed can end below total_folders.
  if (cancel.is_cancelled()) co_return;
  auto found = co_await imap::search_one_folder(account_id, folder.id, folder.full_path, keyword, pool, cancel);
  std::uint64_t processed = 0;
  {
    // A failed folder counts as processed too. The number is copied under the lock so that each
    // folder reports its own: three folders get 1, 2 and 3.
    auto guard = co_await state->counts_lock.lock();
    processed = ++state->processed;
    if (found) state->total_new += found->new_count;
  }
  if (found) {
    reporter.progress(folder.id, found->server_hits, found->new_count, processed, state->total_folders);
    co_return;
  }
  const std::string& m = found.error();
  if (sync::imap_provider::is_auth_failure_message(m)) {
    logging::warn(kImapRunTarget, "[SERVER-SEARCH] 인증 실패 — 남은 폴더 취소 account={} folder={}", account_id,
                  folder.id);
    reporter.error(folder.id, m);
    // The other folders belong to the same account and would meet the same refusal. This folder
    // reports an error but no progress.
    cancel.cancel();
    co_return;
  }
  if (m.find("imap_connect_failed") != std::string::npos) {
    logging::warn(kImapRunTarget, "[SERVER-SEARCH] 폴더 검색 실패 account={} folder={}: {}", account_id, folder.id, m);
  }
  reporter.error(folder.id, m);
  // After any other failure the search goes on, and a progress call with zero hits keeps the
  // folder count moving.
  reporter.progress(folder.id, 0, 0, processed, state->total_folders);
}

}  // namespace

asio::awaitable<void> run_imap_search(const SearchReporter& reporter, const SearchDeps& deps,
                                      const SearchRequest& request, rt::CancellationToken cancel) {
  logging::debug(kImapRunTarget, "[SERVER-SEARCH] 시작 id={} account={} scope={} keyword={}", reporter.search_id(),
                 request.account_id, request.scope.debug(), logging::redact::redact(request.query));
  auto resolved = co_await scope::resolve_scope_folders(deps.pool, request.account_id, request.scope, request.filters);
  if (resolved.folders.empty()) {
    logging::warn(kImapRunTarget, "[SERVER-SEARCH] 검색할 폴더 없음 id={} account={} scope={}", reporter.search_id(),
                  request.account_id, request.scope.debug());
    reporter.complete_with_matches(0, 0, {}, false, "SERVER-SEARCH");
    co_return;
  }
  auto state = std::make_shared<RunState>();
  state->total_folders = resolved.folders.size();
  std::vector<rt::TaskHandle<void>> tasks;
  for (const auto& folder : resolved.folders) {
    if (cancel.is_cancelled()) break;
    tasks.push_back(rt::spawn(folder_task(reporter, request.account_id, folder, request.query, cancel, deps.pool,
                                          state)));
  }
  // Tasks already started are joined even after a cancel, so total_new is final when it is read
  // below.
  for (auto& task : tasks) {
    auto joined = co_await task.join();
    (void)joined;
  }
  std::uint64_t total_new = 0;
  {
    auto guard = co_await state->counts_lock.lock();
    total_new = state->total_new;
  }
  co_await finish_search(reporter, deps, "SERVER-SEARCH", total_new, 0);
}

}  // namespace brimlet::mail::server_search::imap_run
