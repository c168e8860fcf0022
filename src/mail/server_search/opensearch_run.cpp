/*
 * Searches an account through the search service page by page, and fetches over IMAP the hits the
 * local store lacks. run_opensearch_search resolves the folders, builds a PagingSession and runs
 * the first page; later pages call run_opensearch_page again with the stored session. A page asks
 * the service, records the hits with consume_hits, fills the missing messages folder by folder,
 * resolves all hits so far to local ids and lets update_session work out totals and the next
 * position. The session may be left half updated when a page returns false, so callers keep it
 * only after true.
 */
#include "mail/server_search/opensearch_run.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <limits>
#include <set>

#include "logging/log.h"
#include "logging/redact.h"
#include "mail/opensearch/client.h"
#include "mail/opensearch/map.h"
#include "mail/opensearch/resolve.h"
#include "mail/server_search/imap.h"
#include "mail/server_search/scope.h"

namespace brimlet::mail::server_search::opensearch_run {
namespace {

constexpr std::string_view kOpenSearchRunTarget = "brimlet_desktop_lib::mail::server_search::opensearch_run";
constexpr std::string_view kTag = "OPENSEARCH";

// Names the criteria that are set, so the log shows the shape of a filter without its values.
std::vector<std::string> filter_members(const mail::opensearch::OpenSearchFilter& f) {
  std::vector<std::string> out;
  if (f.keyword) out.emplace_back("keyword");
  if (f.subject) out.emplace_back("subject");
  if (f.from) out.emplace_back("from");
  if (f.to) out.emplace_back("to");
  if (f.folder_ids) out.emplace_back("folderIds");
  if (f.since) out.emplace_back("since");
  if (f.until) out.emplace_back("until");
  if (f.flags) out.emplace_back("flags");
  if (f.not_flags) out.emplace_back("notFlags");
  return out;
}

}  // namespace

// Appends the hits that no earlier page brought, in the order received. With (A,1) and (A,2)
// consumed, the hits (A,2), (A,3), (A,3) give received 3 and added 1. The message id stays empty
// until update_session finds one.
void consume_hits(paging::PagingSession& session, const std::vector<std::pair<std::string, std::uint32_t>>& hits,
                  PageUpdate& update) {
  std::set<std::pair<std::string, std::uint32_t>> seen;
  for (const auto& c : session.consumed) seen.emplace(c.mailbox_id, c.uid);
  update.received = hits.size();
  for (const auto& hit : hits) {
    if (!seen.insert(hit).second) continue;
    session.consumed.push_back(paging::ConsumedHit{hit.first, std::nullopt, hit.second});
    ++update.added;
  }
}

// Folds one page into the session. by_pair has to cover every consumed hit, not just this page's,
// because the matched ids and the position are computed afresh from the whole list.
void update_session(paging::PagingSession& session, const PageUpdate& update,
                    const std::map<std::pair<std::string, std::uint32_t>, std::string>& by_pair) {
  session.total_new += update.saved;
  session.unmapped += update.unmapped;
  std::vector<std::string> matched;
  std::uint64_t vanished = 0;
  for (auto& c : session.consumed) {
    if (auto it = by_pair.find({c.mailbox_id, c.uid}); it != by_pair.end()) {
      c.message_id = it->second;
      matched.push_back(it->second);
    } else if (c.message_id) {
      // This hit had a local message on an earlier page and has none now. Its old id is kept on
      // purpose, so that it is counted as vanished again on each later page. A hit that never
      // resolved is not counted.
      ++vanished;
    }
  }
  const std::uint64_t consumed = session.consumed.size();
  // Vanished hits pull the next position back: 50 consumed with 3 vanished continue at 47, not 50.
  const std::uint64_t next = consumed > vanished ? consumed - vanished : 0;
  session.position = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, std::numeric_limits<std::uint32_t>::max()));
  session.total = update.total;
  // With a total of 60, a first page of 50 new hits leaves more to fetch, and a second with the
  // other 10 reaches the total and ends the paging. A page without a new hit ends it too, whatever
  // the total says, as does a position at the cap.
  session.exhausted = update.added == 0 || update.received == 0 || consumed >= session.total ||
                      next >= mail::opensearch::map::kPositionCap;
  // Two hits can resolve to the same message, which is then listed once.
  std::sort(matched.begin(), matched.end());
  matched.erase(std::unique(matched.begin(), matched.end()), matched.end());
  session.matched_ids = std::move(matched);
}

asio::awaitable<bool> run_opensearch_page(const SearchReporter& reporter, const SearchDeps& deps,
                                          paging::PagingSession& session, rt::CancellationToken cancel) {
  const std::string& account_id = session.request.account_id;
  const std::uint32_t p = session.position;
  auto request = mail::opensearch::map::build_request(session.request.query, session.request.filters,
                                                      session.folder_paths, p);
  // No request comes from these criteria at this position, so the search completes with the totals
  // gathered so far and counts as a success.
  if (!request) {
    session.exhausted = true;
    reporter.complete_with_matches(session.total_new, session.unmapped, session.matched_ids, false, kTag);
    co_return true;
  }
  logging::debug(kOpenSearchRunTarget, "[OPENSEARCH] page id={} position={} filter={}", reporter.search_id(), p,
                 filter_members(request->filter));
  mail::opensearch::client::SearchCallDeps call{deps.pool, deps.app, deps.http};
  auto answer = co_await mail::opensearch::client::search(call, account_id, std::move(*request));
  if (!answer) {
    logging::warn(kOpenSearchRunTarget, "[OPENSEARCH] 검색 실패 id={}: {}", reporter.search_id(), answer.error().display());
    reporter.error(std::nullopt, fmt::format("[{}] {}", error::code_text(answer.error().code), answer.error().message));
    co_return false;
  }
  // A cancel during the call is noticed here, before the session is touched. No completion is
  // reported from this function in that case.
  if (cancel.is_cancelled()) {
    logging::info(kOpenSearchRunTarget, "[OPENSEARCH] 응답 후 취소 id={}", reporter.search_id());
    co_return false;
  }
  auto resolved = co_await mail::opensearch::resolve::resolve_hits(deps.pool, account_id, answer->hits);
  if (!resolved) {
    logging::error(kOpenSearchRunTarget, "[OPENSEARCH] hit 해석 실패 id={}: {}", reporter.search_id(), resolved.error());
    reporter.error(std::nullopt, resolved.error());
    co_return false;
  }
  logging::info(kOpenSearchRunTarget,
                "[OPENSEARCH] id={} position={} total={} hits={} already_local={} unmapped={} folders={}",
                reporter.search_id(), p, answer->total, answer->hits.size(), resolved->already_local,
                resolved->unmapped, resolved->to_fetch.size());
  PageUpdate update;
  update.total = answer->total;
  update.unmapped = resolved->unmapped;
  std::vector<std::pair<std::string, std::uint32_t>> pairs;
  pairs.reserve(answer->hits.size());
  for (const auto& h : answer->hits) pairs.emplace_back(h.mailbox_id, h.uid);
  consume_hits(session, pairs, update);

  // One fill session serves all folders, so its connection can be used again from folder to
  // folder.
  imap::FolderFillSession fill(deps.pool, account_id);
  bool cancelled = false;
  const std::size_t folders = resolved->to_fetch.size();
  for (std::size_t i = 0; i < folders; ++i) {
    if (cancel.is_cancelled()) {
      logging::info(kOpenSearchRunTarget, "[OPENSEARCH] 가져오기 중 취소 id={}", reporter.search_id());
      cancelled = true;
      // Leaves the loop instead of returning, so that finish still runs on the fill session.
      break;
    }
    auto& entry = resolved->to_fetch[i];
    const std::uint64_t asked = entry.uids.size();
    auto filled = co_await fill.fill_reporting(entry.folder_id, entry.full_path, entry.uids, cancel);
    if (!filled) {
      logging::error(kOpenSearchRunTarget, "[OPENSEARCH] 폴더 가져오기 실패 folder={}: {}", entry.folder_id,
                     filled.error());
      reporter.error(entry.folder_id, filled.error());
      // One folder's failure does not end the page. Its number is skipped in the progress: if the
      // second of three fails, 1 and 3 are reported.
      continue;
    }
    update.saved += filled->saved;
    reporter.progress(entry.folder_id, asked, filled->saved, i + 1, folders);
  }
  co_await fill.finish();
  if (cancelled) co_return false;

  // All hits since the first page are looked up again: those just saved have ids by now, and
  // earlier ones may have lost theirs.
  std::vector<mail::opensearch::resolve::Pair> all;
  all.reserve(session.consumed.size());
  for (const auto& c : session.consumed) all.emplace_back(c.mailbox_id, c.uid);
  auto final_pass = co_await mail::opensearch::resolve::resolve_pairs(deps.pool, account_id, std::move(all));
  if (!final_pass) {
    logging::error(kOpenSearchRunTarget, "[OPENSEARCH] 최종 hit ID 해석 실패 id={}: {}", reporter.search_id(),
                   final_pass.error());
    reporter.error(std::nullopt, final_pass.error());
    co_return false;
  }
  update_session(session, update, final_pass->by_pair);
  logging::info(kOpenSearchRunTarget,
                "[OPENSEARCH] page id={} account={} position={} received={} added={} total={} consumed={} next={} "
                "matched={} has_more={}",
                reporter.search_id(), account_id, p, update.received, update.added, update.total,
                session.consumed.size(), session.position, session.matched_ids.size(), !session.exhausted);
  // Passes on what this page saved, while the completion below reports the session's sum: after
  // pages saving 5 and 3, the second sends 3 here and 8 there.
  co_await notify_saved(deps, account_id, kTag, update.saved);
  reporter.complete_with_matches(session.total_new, session.unmapped, session.matched_ids, !session.exhausted, kTag);
  co_return true;
}

asio::awaitable<std::optional<paging::PagingSession>> run_opensearch_search(const SearchReporter& reporter,
                                                                            const SearchDeps& deps,
                                                                            const SearchRequest& request,
                                                                            rt::CancellationToken cancel) {
  auto resolved = co_await scope::resolve_scope_folders(deps.pool, request.account_id, request.scope, request.filters);
  if (resolved.explicit_choice && resolved.folders.empty()) {
    logging::warn(kOpenSearchRunTarget, "[OPENSEARCH] 폴더 범위 비어 있음 — 0 으로 완료 id={} account={} scope={}",
                  reporter.search_id(), request.account_id, request.scope.debug());
    reporter.complete_with_matches(0, 0, {}, false, kTag);
    co_return std::nullopt;
  }
  std::vector<std::string> paths;
  for (const auto& f : resolved.folders) paths.push_back(f.full_path);
  // Reached with no folders when the scope was not an explicit choice. The search still completes
  // with zeros, and there is no session to page on.
  if (paths.empty()) {
    logging::warn(kOpenSearchRunTarget, "[OPENSEARCH] 검색할 폴더 없음 — 0 으로 완료 id={} account={} scope={}",
                  reporter.search_id(), request.account_id, request.scope.debug());
    reporter.complete_with_matches(0, 0, {}, false, kTag);
    co_return std::nullopt;
  }
  logging::debug(kOpenSearchRunTarget, "[OPENSEARCH] 시작 id={} account={} paths={} query={}", reporter.search_id(),
                 request.account_id, paths, logging::redact::redact(request.query));
  paging::PagingSession session;
  // Request and paths are copied into the session because later pages run long after this call and
  // do not resolve the scope again.
  session.request = request;
  session.folder_paths = std::move(paths);
  const bool ok = co_await run_opensearch_page(reporter, deps, session, std::move(cancel));
  if (!ok) co_return std::nullopt;
  // Returned even when exhausted, since continue_paging adds the totals of finished accounts to a
  // continued group.
  co_return session;
}

}  // namespace brimlet::mail::server_search::opensearch_run
