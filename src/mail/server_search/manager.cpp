/*
 * Starts, cancels and continues searches, each account running as a detached task that owns copies
 * of all it needs. An account is registered in running before its task starts, and the task ends
 * in finish_task, which removes that entry and may put a paging session in its place.
 * continue_paging moves such a session back to running under the same key and starts a page task
 * for it. Accounts searched together have separate keys but share a group id and a GroupState,
 * which counts them down to one completion. Where both registry locks are held at once,
 * running_lock is taken first.
 */
#include "mail/server_search/manager.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <set>

#include "account/ids.h"
#include "logging/log.h"
#include "platform/app_handle.h"
#include "rt/task.h"

namespace brimlet::mail::server_search {
namespace {

constexpr std::string_view kManagerTarget = "brimlet_desktop_lib::mail::server_search::manager";

// Everything a detached search task uses, held by value or shared pointer, so the task does not
// depend on the manager or the caller staying alive. search_task keeps it in its own frame, which
// is why run_backend may take it by reference.
struct TaskInputs {
  SearchBackends backends;
  std::shared_ptr<SearchRegistries> registries;
  SearchDeps deps;
  SearchRequest request;
  std::string task_key;
  std::optional<std::string> group_id;
  std::shared_ptr<GroupState> group;
  rt::CancellationToken cancel;
  SearchReporter reporter;
};

asio::awaitable<std::optional<paging::PagingSession>> run_backend(TaskInputs& in) {
  const SearchBackend chosen = co_await in.backends.choose(in.deps.pool, in.request.account_id);
  // Any choice other than GmailApi and OpenSearch falls to the IMAP backend. The pointer leads
  // into in.backends, which outlives the awaited call.
  const BackendRun* run = chosen == SearchBackend::GmailApi     ? &in.backends.gmail
                          : chosen == SearchBackend::OpenSearch ? &in.backends.opensearch
                                                                : &in.backends.imap;
  // Calling an empty std::function would throw, so a missing backend is reported as an error here
  // and leaves no session to page on.
  if (!*run) {
    in.reporter.error(std::nullopt, "error.mail.server_search_unavailable: " + std::string(backend_name(chosen)));
    co_return std::nullopt;
  }
  auto outcome = co_await (*run)(in.reporter, in.deps, in.request, in.cancel);
  co_return outcome;
}

// Whatever the backend does, even throw, the task ends in finish_task: the registry empties and a group is counted.
asio::awaitable<void> search_task(TaskInputs in) {
  std::optional<paging::PagingSession> outcome;
  std::string fault;
  try {
    outcome = co_await run_backend(in);
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown";
  }
  // The handlers above only note the fault, because co_await is not allowed inside a catch block
  // and finish_task has to be awaited.
  if (!fault.empty()) {
    logging::error(kManagerTarget, "[SERVER-SEARCH] 검색 작업 비정상 종료 key={} account={}: {}", in.task_key,
                   in.request.account_id, fault);
    in.reporter.error(std::nullopt, "error.internal.unknown: " + fault);
    outcome.reset();
  }
  co_await finish_task(std::move(outcome), in.group_id, in.registries, in.reporter, in.task_key,
                       in.request.account_id, in.cancel, in.group);
}

// Runs one further page on a session that continue_paging has already taken out of the paging
// registry. The page changes entry.session in place, and the session goes back only if the page
// returned true. After a failure it is gone, and that account cannot be continued again.
asio::awaitable<void> page_task(PageRun run, std::shared_ptr<SearchRegistries> registries, SearchDeps deps,
                                PagingEntry entry, std::string key, rt::CancellationToken cancel,
                                SearchReporter reporter) {
  bool ok = false;
  try {
    if (run) {
      ok = co_await run(reporter, deps, entry.session, cancel);
    }
  } catch (const std::exception& e) {
    logging::error(kManagerTarget, "[SERVER-SEARCH] 페이지 작업 비정상 종료 key={}: {}", key, e.what());
    reporter.error(std::nullopt, std::string("error.internal.unknown: ") + e.what());
    ok = false;
  }
  std::optional<paging::PagingSession> kept;
  if (ok) kept = std::move(entry.session);
  co_await finish_task(std::move(kept), entry.group_id, registries, reporter, key, entry.account_id, cancel,
                       reporter.group());
}

}  // namespace

std::string new_search_id() { return account::new_uuid_v4(); }

// Makes room for the new search, registers it, then starts its task. An account has one search at
// a time, so its running searches are cancelled and its stored paging sessions dropped first.
asio::awaitable<void> ServerSearchManager::spawn_one(
    SearchDeps deps, SearchRequest request, std::string task_key,
    std::optional<std::pair<std::string, std::shared_ptr<GroupState>>> group, rt::CancellationToken cancel,
    SearchReporter reporter) {
  // Copied now because request is moved into the task's inputs further down.
  const std::string account_id = request.account_id;
  {
    auto running = co_await registries_->running_lock.lock();
    for (auto it = registries_->running.begin(); it != registries_->running.end();) {
      if (it->second.account_id != account_id) {
        ++it;
        continue;
      }
      it->second.cancel.cancel();
      // If the old search belonged to a group, the whole group is cancelled, not just this
      // account. The entries of the group's other accounts stay until their own tasks finish.
      if (it->second.group) it->second.group->cancel().cancel();
      logging::info(kManagerTarget, "[SERVER-SEARCH] 자동 취소 key={}", it->first);
      it = registries_->running.erase(it);
    }
    auto paging = co_await registries_->paging_lock.lock();
    for (auto it = registries_->paging.begin(); it != registries_->paging.end();) {
      if (it->second.account_id != account_id) {
        ++it;
        continue;
      }
      logging::info(kManagerTarget, "[SERVER-SEARCH] 새 검색 시작으로 페이징 세션 폐기 key={}", it->first);
      it = registries_->paging.erase(it);
    }
  }
  std::optional<std::string> group_id;
  std::shared_ptr<GroupState> group_state;
  if (group) {
    group_id = group->first;
    group_state = group->second;
  }
  {
    // Registered before the task is spawned: a task that finished first would find nothing to
    // erase, and the entry added after it would stay behind.
    auto running = co_await registries_->running_lock.lock();
    registries_->running.insert_or_assign(task_key, ActiveSearch{account_id, group_id, cancel, group_state});
  }
  TaskInputs inputs{with_production_backends(backends_), registries_,  std::move(deps), std::move(request), std::move(task_key),
                    group_id,  group_state, cancel,          std::move(reporter)};
  rt::spawn_detached(search_task(std::move(inputs)), "server_search");
}

asio::awaitable<std::string> ServerSearchManager::start(SearchDeps deps, SearchRequest request) {
  std::string search_id = new_search_id();
  rt::CancellationToken cancel;
  auto reporter = SearchReporter::single(deps.app, search_id, request.account_id, cancel);
  // The search id doubles as the registry key, so cancel and continue_paging find a single search
  // by key alone.
  co_await spawn_one(std::move(deps), std::move(request), search_id, std::nullopt, cancel, std::move(reporter));
  co_return search_id;
}

asio::awaitable<std::expected<std::string, std::string>> ServerSearchManager::start_group(
    SearchDeps deps, SearchRequest request, std::vector<std::string> account_ids) {
  // Repeated ids are dropped and the first order kept: a, b, a becomes a, b. A repeat would make
  // the second spawn_one cancel the group that is just being started.
  std::vector<std::string> accounts;
  std::set<std::string> seen;
  for (auto& id : account_ids)
    if (seen.insert(id).second) accounts.push_back(std::move(id));
  if (accounts.empty()) co_return std::unexpected(std::string("error.mail.unified_search_requires_accounts"));
  std::string search_id = new_search_id();
  // The group is created with the full number of accounts before any task starts, so an account
  // that finishes early cannot complete it while others are still to be spawned.
  auto group = GroupState::new_with_base(accounts.size(), GroupBase{});
  for (const auto& account_id : accounts) {
    // Each account has a key of its own in the registries; the common search_id is passed along as
    // the group id.
    std::string key = new_search_id();
    rt::CancellationToken cancel;
    auto reporter = SearchReporter::grouped(deps.app, search_id, account_id, group, cancel);
    SearchRequest copy = request;
    copy.account_id = account_id;
    co_await spawn_one(deps, std::move(copy), std::move(key), std::make_pair(search_id, group), cancel,
                       std::move(reporter));
  }
  logging::info(kManagerTarget, "[SERVER-SEARCH] 그룹 시작 id={}", search_id);
  co_return search_id;
}

// Accepts a registry key or a group id. Entries are removed at once while their tasks may still be
// winding down; the erase in finish_task then finds nothing, which does no harm.
asio::awaitable<void> ServerSearchManager::cancel(std::string search_id) {
  auto running = co_await registries_->running_lock.lock();
  if (auto it = registries_->running.find(search_id); it != registries_->running.end()) {
    it->second.cancel.cancel();
    if (it->second.group) it->second.group->cancel().cancel();
    registries_->running.erase(it);
    logging::info(kManagerTarget, "[SERVER-SEARCH] 취소 id={}", search_id);
  } else {
    std::size_t removed = 0;
    for (auto it = registries_->running.begin(); it != registries_->running.end();) {
      // An entry without a group has an empty optional here, which never equals search_id, so
      // single searches are skipped.
      if (it->second.group_id != search_id) {
        ++it;
        continue;
      }
      it->second.cancel.cancel();
      if (it->second.group) it->second.group->cancel().cancel();
      it = registries_->running.erase(it);
      ++removed;
    }
    if (removed > 0) logging::info(kManagerTarget, "[SERVER-SEARCH] 그룹 취소 id={}", search_id);
  }
  // Paging sessions are looked through in either case, since in a group some accounts may be done
  // and stored while others still run.
  auto paging = co_await registries_->paging_lock.lock();
  for (auto it = registries_->paging.begin(); it != registries_->paging.end();) {
    if (it->first != search_id && it->second.group_id != search_id) {
      ++it;
      continue;
    }
    logging::info(kManagerTarget, "[SERVER-SEARCH] 취소로 페이징 세션 폐기 id={}", it->first);
    it = registries_->paging.erase(it);
  }
}

// Collects what can be resumed under both locks and starts the tasks after releasing them. The id
// is tried as a group id first, then as the key of a single search. False means that nothing was
// stored under it or that every stored session is exhausted.
asio::awaitable<bool> ServerSearchManager::continue_paging(SearchDeps deps, std::string search_id) {
  struct Resumed {
    std::string key;
    PagingEntry entry;
    rt::CancellationToken cancel;
    SearchReporter reporter;
  };
  std::vector<Resumed> resumed;
  {
    auto running = co_await registries_->running_lock.lock();
    auto paging = co_await registries_->paging_lock.lock();
    std::vector<std::string> members;
    for (const auto& [key, entry] : registries_->paging)
      if (entry.group_id == search_id) members.push_back(key);
    if (!members.empty()) {
      std::sort(members.begin(), members.end());
      GroupBase base;
      std::vector<std::string> resumable;
      for (const auto& key : members) {
        const auto& session = registries_->paging.at(key).session;
        if (!session.exhausted) {
          resumable.push_back(key);
          continue;
        }
        // An exhausted account runs no further page, so its results go into the new group's base.
        // With one account exhausted at total_new 4 and one resumable, the group counts down from
        // 1 and starts from 4. Resumable sessions are left out because they carry their own
        // running totals. The exhausted entry itself stays in paging for the next continuation.
        base.total_new += session.total_new;
        base.unmapped += session.unmapped;
        base.matched_ids.insert(base.matched_ids.end(), session.matched_ids.begin(), session.matched_ids.end());
      }
      if (!resumable.empty()) {
        auto group = GroupState::new_with_base(resumable.size(), std::move(base));
        for (const auto& key : resumable) {
          // Taken out of paging and entered in running under the same key while both locks are
          // held, so a cancel or a new search always finds the account in one of the two. A second
          // continue call no longer finds this session and cannot start it twice.
          auto node = registries_->paging.extract(key);
          rt::CancellationToken cancel;
          auto reporter = SearchReporter::grouped(deps.app, search_id, node.mapped().account_id, group, cancel);
          registries_->running.insert_or_assign(key,
                                                ActiveSearch{node.mapped().account_id, search_id, cancel, group});
          resumed.push_back(Resumed{key, std::move(node.mapped()), cancel, std::move(reporter)});
        }
      }
    } else if (auto it = registries_->paging.find(search_id);
               it != registries_->paging.end() && !it->second.group_id && !it->second.session.exhausted) {
      // Reached only for an entry without a group: a group member's own key does not resume it
      // alone.
      auto node = registries_->paging.extract(it);
      rt::CancellationToken cancel;
      auto reporter = SearchReporter::single(deps.app, search_id, node.mapped().account_id, cancel);
      registries_->running.insert_or_assign(search_id, ActiveSearch{node.mapped().account_id, std::nullopt, cancel, {}});
      resumed.push_back(Resumed{search_id, std::move(node.mapped()), cancel, std::move(reporter)});
    }
  }
  const bool any = !resumed.empty();
  if (any) logging::info(kManagerTarget, "[SERVER-SEARCH] 계속 id={} sessions={}", search_id, resumed.size());
  for (auto& r : resumed) {
    rt::spawn_detached(page_task(with_production_backends(backends_).next_page, registries_, deps, std::move(r.entry), std::move(r.key),
                                 r.cancel, std::move(r.reporter)),
                       "server_search_page");
  }
  logging::info(kManagerTarget, "[IPC continue_server_search] search_id={} resumed={}", search_id, any);
  co_return any;
}

asio::awaitable<std::pair<std::size_t, std::size_t>> ServerSearchManager::registry_sizes() {
  // Both locks are held together so that the two sizes belong to the same moment.
  auto running = co_await registries_->running_lock.lock();
  auto paging = co_await registries_->paging_lock.lock();
  co_return std::make_pair(registries_->running.size(), registries_->paging.size());
}

asio::awaitable<void> finish_task(std::optional<paging::PagingSession> session, std::optional<std::string> group_id,
                                  std::shared_ptr<SearchRegistries> registries, const SearchReporter& reporter,
                                  std::string task_key, std::string account_id, rt::CancellationToken cancel,
                                  std::shared_ptr<GroupState> group) {
  // Each task of a group counts down once, whatever its outcome. The call that brings the group to
  // its end gets the combined result and emits it, with no account id because it speaks for all of
  // them.
  if (group) {
    if (auto done = group->count_down()) {
      done->search_id = reporter.search_id();
      done->account_id = std::nullopt;
      nlohmann::ordered_json payload = *done;
      (void)reporter.app().emit_all(kCompleteEvent, payload);
      logging::info(kManagerTarget,
                    "[SERVER-SEARCH] 그룹 완료 id={} total_new={} unmapped={} failed={} has_more={} took_ms={}",
                    done->search_id, done->total_new, done->unmapped_hits, done->failed_accounts.size(),
                    done->has_more, done->took_ms);
    }
  }
  {
    auto running = co_await registries->running_lock.lock();
    registries->running.erase(task_key);
  }
  if (!session) co_return;
  auto paging = co_await registries->paging_lock.lock();
  // Looked at under the paging lock, just before storing: a search cancelled while it was
  // registered leaves no session behind. The group's token counts too, so cancelling through one
  // account also discards the sessions of the others still running.
  if (cancel.is_cancelled() || (group && group->cancel().is_cancelled())) co_return;
  registries->paging.insert_or_assign(task_key, PagingEntry{std::move(*session), std::move(account_id),
                                                            std::move(group_id)});
}

}  // namespace brimlet::mail::server_search
