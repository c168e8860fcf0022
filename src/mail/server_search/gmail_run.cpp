/*
 * Runs a Gmail search as one sequence: resolve the folder scope, build the query text, ask for
 * matching ids, drop those already stored, fetch and save the rest, then report. Both network
 * steps go through the provider's with_auth_retry and pass their results back through captured
 * locals. The run ends early with a zero completion when there is nothing to search, with an error
 * report when a step fails, and without a report when it is cancelled.
 */
#include "mail/server_search/gmail_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "mail/gmail_query/gmail_query.h"
#include "mail/storage/gmail.h"
#include "sync/gmail_provider/provider.h"
#include "sync/gmail_provider/search_ops.h"

namespace brimlet::mail::server_search::gmail_run {
namespace {

constexpr std::string_view kGmailRunTarget = "brimlet_desktop_lib::mail::server_search::gmail_run";
constexpr std::string_view kTag = "GMAIL-SEARCH";
using sync::provider::SyncError;

}  // namespace

// A lone folder "CATEGORY_SOCIAL", in either letter case, gives category "social" and no labels.
// The same folder next to "INBOX" gives two labels and no category, because the category form is
// tried for a single folder alone.
GmailScope gmail_scope(const std::vector<scope::FolderRef>& folders) {
  GmailScope out;
  // The all-mail path wins wherever it stands in the list: the result stays empty, which means no
  // restriction, and the other folders are ignored.
  for (const auto& f : folders)
    if (f.full_path == "____ALL_MAIL____") return out;
  if (folders.size() == 1) {
    const std::string upper = ascii::upper(folders.front().full_path);
    for (const char* word : {"promotions", "updates", "forums", "social"}) {
      if (upper == "CATEGORY_" + ascii::upper(word)) {
        out.category = word;
        return out;
      }
    }
  }
  for (const auto& f : folders) out.labels.push_back(f.full_path);
  return out;
}

asio::awaitable<void> run_gmail_search(const SearchReporter& reporter, const SearchDeps& deps,
                                       const SearchRequest& request, rt::CancellationToken cancel) {
  const std::string& account_id = request.account_id;
  auto resolved = co_await scope::resolve_scope_folders(deps.pool, account_id, request.scope, request.filters);
  GmailScope where;
  if (resolved.explicit_choice) {
    // This case must end here. An empty folder list would give an empty GmailScope, the same value
    // as no restriction, and the search would cover all mail instead of nothing.
    if (resolved.folders.empty()) {
      logging::warn(kGmailRunTarget, "[GMAIL-SEARCH] 폴더 범위 비어 있음 — 0 으로 완료 id={} account={} scope={}",
                    reporter.search_id(), account_id, request.scope.debug());
      reporter.complete_with_matches(0, 0, {}, false, kTag);
      co_return;
    }
    where = gmail_scope(resolved.folders);
  }
  // No query text means there is no condition to send, so the run completes with zero matches
  // before any request is made.
  auto q = mail::gmail_query::build_q(request.query, request.filters, where.category);
  if (!q) {
    logging::info(kGmailRunTarget, "[GMAIL-SEARCH] 조건 없음 — 요청 생략 id={} account={}", reporter.search_id(),
                  account_id);
    reporter.complete_with_matches(0, 0, {}, false, kTag);
    co_return;
  }
  logging::debug(kGmailRunTarget, "[GMAIL-SEARCH] 시작 id={} account={} labels={} q={}", reporter.search_id(),
                 account_id, where.labels, logging::redact::redact(*q));

  auto provider = sync::gmail_provider::GmailApiSyncProvider(deps.pool, deps.app).with_cancel_token(cancel);
  std::vector<std::string> ids;
  const std::string query = *q;
  const std::vector<std::string> labels = where.labels;
  // The closure is a named local because a coroutine lambda keeps its captures in the closure
  // object, which must outlive the coroutine it starts. ids is assigned as a whole, so a repeated
  // call replaces the earlier result instead of adding to it.
  auto search_call = [&ids, query, labels](gmail::GmailClient client) -> asio::awaitable<std::expected<void, SyncError>> {
    auto found = co_await sync::gmail_provider::search_message_ids(client, query, labels, kMaxHits);
    if (!found) co_return std::unexpected(found.error());
    ids = std::move(*found);
    co_return std::expected<void, SyncError>{};
  };
  auto searched = co_await provider.with_auth_retry(account_id, search_call);
  if (!searched) {
    if (searched.error().kind == SyncError::Kind::Cancelled) {
      logging::debug(kGmailRunTarget, "[GMAIL-SEARCH] 검색 중 취소 id={}", reporter.search_id());
      co_return;
    }
    logging::warn(kGmailRunTarget, "[GMAIL-SEARCH] 검색 실패 id={}: {}", reporter.search_id(), searched.error().text());
    reporter.error(std::nullopt, searched.error().text());
    co_return;
  }
  if (cancel.is_cancelled()) {
    logging::info(kGmailRunTarget, "[GMAIL-SEARCH] 응답 후 취소 id={}", reporter.search_id());
    co_return;
  }
  // Comparing before fetching keeps message reads to the ids that are new here. With 200 hits of
  // which 150 are stored, to_fetch holds 50 and the log shows already_local=150.
  auto stored = co_await mail::storage::gmail::filter_existing_gmail_remote_ids(deps.pool, account_id, ids);
  if (!stored) {
    logging::error(kGmailRunTarget, "[GMAIL-SEARCH] 로컬 비교 실패 id={}: {}", reporter.search_id(), stored.error());
    reporter.error(std::nullopt, stored.error());
    co_return;
  }
  std::vector<std::string> to_fetch;
  for (const auto& id : ids)
    if (!stored->contains(id)) to_fetch.push_back(id);
  logging::info(kGmailRunTarget, "[GMAIL-SEARCH] id={} hits={} already_local={} to_fetch={}", reporter.search_id(),
                ids.size(), ids.size() - to_fetch.size(), to_fetch.size());
  // Stays 0 when every hit is already stored; the run still goes on to the progress report and the
  // completion below.
  std::uint64_t saved = 0;
  if (!to_fetch.empty()) {
    auto fetch_call = [&saved, &provider, account_id, to_fetch,
                       cancel](gmail::GmailClient client) -> asio::awaitable<std::expected<void, SyncError>> {
      auto done = co_await sync::gmail_provider::fetch_and_save_messages(client, provider, account_id, to_fetch, cancel);
      if (!done) co_return std::unexpected(done.error());
      saved = *done;
      co_return std::expected<void, SyncError>{};
    };
    auto fetched = co_await provider.with_auth_retry(account_id, fetch_call);
    if (!fetched) {
      if (fetched.error().kind == SyncError::Kind::Cancelled) {
        logging::debug(kGmailRunTarget, "[GMAIL-SEARCH] 메타데이터 가져오기 중 취소 id={}", reporter.search_id());
        co_return;
      }
      logging::warn(kGmailRunTarget, "[GMAIL-SEARCH] 가져오기 실패 id={}: {}", reporter.search_id(),
                    fetched.error().text());
      reporter.error(std::nullopt, fetched.error().text());
      co_return;
    }
  }
  // Progress goes out before the completion. Its hit count includes messages that were already
  // local, while saved counts the newly stored ones.
  reporter.progress(std::nullopt, ids.size(), saved, 1, 1);
  co_await finish_search(reporter, deps, kTag, saved, 0);
}

}  // namespace brimlet::mail::server_search::gmail_run
