/*
 * Pulls one sender's messages from the mail server into local storage under a time limit, and
 * reports how many were stored and whether the server was checked in full. The entry point,
 * fill_sender_messages_within, picks the backend and the folders, builds one of two branch
 * coroutines and hands it to run_within_budget. Branch and caller share an atomic counter, raised
 * after each storing step, and a cancellation token polled between steps. A branch returns true
 * when no step failed or was cut short; the count stands apart from that, so a failed or timed-out
 * run can still report saved messages.
 */
#include "mail/server_search/sender_fill.h"

#include <nlohmann/json.hpp>

#include <limits>

#include "logging/log.h"
#include "mail/opensearch/map.h"
#include "platform/change_events.h"
#include "rt/timeout.h"
#include "sync/imap_provider/classify.h"

namespace brimlet::mail::server_search {


}  // namespace brimlet::mail::server_search

namespace brimlet::mail::server_search::sender_fill {

namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::server_search::sender_fill";
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;
}  // namespace

// Takes the count from the shared counter and not from the branch, because a branch that ran out
// of time has no result to give.
asio::awaitable<BudgetResult> run_within_budget(std::chrono::steady_clock::duration budget,
                                                rt::CancellationToken token, Counter saved,
                                                asio::awaitable<bool> branch, rt::Clock& clock) {
  BudgetResult out;
  auto finished = co_await rt::with_timeout(std::move(branch), budget, clock);
  if (finished) {
    out.server_checked = *finished;
  } else {
    // An empty result means the budget ran out. Cancelling here is also what makes timed_out true
    // below.
    token.cancel();
    out.server_checked = false;
  }
  // Read only after the wait has ended, so that messages stored before the cut are counted.
  out.saved = saved->load();
  out.timed_out = token.is_cancelled();
  co_return out;
}

// Searches the folders one after another. A failed folder turns the result to false, but the rest
// are still tried. An empty scope gives true.
asio::awaitable<bool> fill_via_imap(ServerSearchBlocks& blocks, db::pool::PoolHandle pool, std::string account_id,
                                    std::string sender, std::vector<ScopeFolder> scope, Counter saved,
                                    rt::CancellationToken token) {
  bool ok = true;
  for (const auto& folder : scope) {
    if (token.is_cancelled()) co_return false;
    auto found = co_await blocks.search_one_folder(pool, account_id, folder.first, folder.second, sender, token);
    if (!found) {
      ok = false;
      logging::warn(kTarget, "[SENDER-FILL] 폴더 IMAP 검색 실패 account={} folder={} err={}", account_id, folder.first,
                    found.error());
      // The remaining folders belong to the same account and would meet the same login failure, so
      // the loop ends here.
      if (sync::imap_provider::is_auth_failure_message(found.error())) co_return false;
      continue;
    }
    saved->fetch_add(found->stored);
    if (found->partly_failed) {
      ok = false;
      logging::warn(kTarget, "[SENDER-FILL] IMAP 폴더 메시지 일부 저장 실패 account={} folder={}", account_id,
                    folder.first);
    }
  }
  co_return ok;
}

// Pages through the search service's hits for the sender, resolves each page to the messages still
// missing per folder, and fills those through one session shared by all pages.
asio::awaitable<bool> fill_via_opensearch(ServerSearchBlocks& blocks, db::pool::PoolHandle pool,
                                          std::string account_id, std::string sender, std::vector<ScopeFolder> scope,
                                          Counter saved, rt::CancellationToken token) {
  std::vector<std::string> paths;
  for (const auto& folder : scope) paths.push_back(folder.second);
  bool ok = true;
  std::uint32_t position = 0;
  auto session = blocks.open_fill_session(pool, account_id);
  while (true) {
    if (token.is_cancelled()) {
      ok = false;
      // The loop is left by break and not by co_return, because the session opened above has to
      // reach finish() below.
      break;
    }
    mail::search::SearchFilters by_sender;
    by_sender.from = std::vector<std::string>{sender};
    auto request = opensearch::map::build_request(std::nullopt, by_sender, paths, position);
    if (!request) {
      ok = false;
      break;
    }
    // Read before the request is moved into the search; the page's hit count and total are
    // likewise read before its hits are moved away.
    const std::uint32_t limit = request->limit;
    auto page = co_await blocks.search(account_id, std::move(*request));
    if (!page) {
      logging::warn(kTarget, "[SENDER-FILL] 검색 서비스 실패 account={} err={}", account_id, page.error());
      ok = false;
      break;
    }
    const std::size_t hits = page->hits.size();
    const std::uint64_t total = page->total;
    auto missing = co_await blocks.resolve_hits(pool, account_id, std::move(page->hits));
    if (!missing) {
      logging::warn(kTarget, "[SENDER-FILL] hit 해석 실패 account={} err={}", account_id, missing.error());
      ok = false;
      break;
    }
    for (auto& group : *missing) {
      if (token.is_cancelled()) {
        ok = false;
        // This leaves only the loop over groups; if more pages remain, the check at the top of the
        // outer loop stops the paging.
        break;
      }
      const std::string folder_id = group.folder_id;
      auto filled = co_await session->fill_reporting(group.folder_id, group.full_path, std::move(group.uids), token);
      if (!filled) {
        logging::warn(kTarget, "[SENDER-FILL] 헤더 채우기 실패 account={} folder={} err={}", account_id, folder_id,
                      filled.error());
        ok = false;
        // A failed group costs only its own messages, while a failed search or hit resolution ends
        // the paging.
        continue;
      }
      saved->fetch_add(filled->stored);
      if (filled->partly_failed) {
        ok = false;
        logging::warn(kTarget, "[SENDER-FILL] 헤더 일부 저장 실패 account={} folder={}", account_id, folder_id);
      }
    }
    const std::uint64_t next = std::uint64_t{position} + hits;
    // The sum is made in 64 bits and clamped, so the offset cannot wrap round to a small value and
    // repeat earlier pages.
    position = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, std::numeric_limits<std::uint32_t>::max()));
    // A short page or a reached total ends the paging. With a limit of 100 and a total of 200, the
    // second full page brings position to 200 and no empty third page is requested.
    if (limit > hits || total <= position) break;
  }
  co_await session->finish();
  co_return ok;
}

asio::awaitable<SenderFillOutcome> fill_sender_messages_within(SenderFillDeps deps, std::string account_id,
                                                               std::string sender,
                                                               std::vector<std::string> source_folder_ids,
                                                               std::chrono::steady_clock::duration budget) {
  if (!deps.blocks) {
    logging::info(kTarget, "[SENDER-FILL] 서버 검색 없음 — 서버 확인 생략 account={}", account_id);
    co_return SenderFillOutcome{0, false};
  }
  ServerSearchBlocks& blocks = *deps.blocks;
  const SearchBackend backend = co_await blocks.resolve_backend(deps.pool, account_id);
  if (backend == SearchBackend::GmailApi) {
    logging::info(kTarget, "[SENDER-FILL] Gmail 계정 — 서버 채우기 없음 account={}", account_id);
    co_return SenderFillOutcome{0, false};
  }
  auto scope = co_await blocks.resolve_scope_folders(deps.pool, account_id, std::move(source_folder_ids));
  // With no folder to ask, nothing is left unchecked, hence true; the two exits above never asked
  // the server and give false.
  if (scope.empty()) co_return SenderFillOutcome{0, true};
  const std::size_t folders = scope.size();
  const auto started = std::chrono::steady_clock::now();
  rt::CancellationToken token;
  auto saved = std::make_shared<std::atomic<std::uint64_t>>(0);
  rt::Clock& clock = deps.clock ? *deps.clock : rt::system_clock();
  // An asio awaitable does not run until it is awaited, so the budget covers the whole branch, but
  // not the backend and scope lookups above.
  auto branch = backend == SearchBackend::Imap
                    ? fill_via_imap(blocks, deps.pool, account_id, sender, std::move(scope), saved, token)
                    : fill_via_opensearch(blocks, deps.pool, account_id, sender, std::move(scope), saved, token);
  auto result = co_await run_within_budget(budget, token, saved, std::move(branch), clock);
  logging::info(kTarget,
                "[SENDER-FILL] account={} backend={} folders={} saved={} server_checked={} timed_out={} elapsed_ms={}",
                account_id, backend_name(backend), folders, result.saved, result.server_checked, result.timed_out,
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  // A timeout is announced even with nothing saved. The caller's outcome has no timeout field and
  // shows one only as server_checked being false.
  if (result.saved > 0 || result.timed_out) {
    if (deps.app)
      platform::emit_scoped_on_handle_with(*deps.app, "mail", account_id, nlohmann::json{{"phase", "server_search"}});
    if (deps.launch_bodies) {
      co_await deps.launch_bodies(account_id);
    }
  }
  co_return SenderFillOutcome{result.saved, result.server_checked};
}

}  // namespace brimlet::mail::server_search::sender_fill
