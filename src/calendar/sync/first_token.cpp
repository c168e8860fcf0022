/*
 * Claims a collection's row, builds one step for it and spawns that step detached, so the caller
 * gets its answer before the step's outcome is known. The step carries a Pull, a callable that
 * runs the ordinary collection pull under the version handed to it. The claim, the step and the
 * run all use the same row key.
 */
#include "calendar/sync/first_token.h"

#include "caldav/first_tokens.h"
#include "calendar/coverage.h"
#include "logging/log.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "sync/locks.h"

namespace brimlet::calendar::sync::first_token {
namespace {

constexpr std::string_view kLog = "brimlet_desktop_lib::calendar::sync::first_token";

struct Pull {
  db::pool::PoolHandle pool;
  caldav::client::DavCollection collection;
  std::string account_id, base_url;
  collection_pull::ScopeFlags scope;

  asio::awaitable<std::expected<void, std::string>> operator()(const caldav::client::DavCalDavClient& client,
                                                               std::optional<std::string> version,
                                                               rt::CancellationToken cancel) const {
    auto collection_as_listed = collection;
    // The operator is const, so the version goes on a copy; with none given, the copy's listed
    // etag is cleared too.
    collection_as_listed.etag = std::move(version);
    auto pulled = co_await collection_pull::sync_one_collection(pool, client, collection_as_listed, account_id,
                                                                base_url, cancel, scope);
    if (!pulled) co_return std::unexpected(pulled.error());
    // Either count is enough: 0 and 2 expands the account's instances, 0 and 0 skips it.
    if (pulled->first > 0 || pulled->second > 0) {
      auto expanded = co_await coverage::expand_all_with_coverage(pool, account_id);
      // The pull has already succeeded by now, so a failed expansion is logged and success still
      // returned.
      if (!expanded)
        logging::error(kLog, "[Sync] account={} 인스턴스 확장 실패 (일정 미표시 가능): {}", account_id, expanded.error());
    }
    co_return std::expected<void, std::string>{};
  }
};

}  // namespace

bool start(db::pool::PoolHandle pool, caldav::client::DavCalDavClient client, caldav::client::DavCollection collection,
           std::string calendar_id, std::string account_id, std::string base_url, collection_pull::ScopeFlags scope) {
  const caldav::sync_tokens::Collection row{caldav::sync_tokens::Store::Calendars, calendar_id};
  // Without the process's runtime (a pull driven on its own) the pass lists the collection itself.
  if (!rt::has_process_runtime()) return false;
  // A refused claim yields true only if a step is running for the row.
  if (!caldav::first_tokens::claim(row)) return caldav::first_tokens::running(row);
  logging::info(kLog, "[Sync] collection={} 첫 토큰 — 패스 밖에서 멤버 목록", calendar_id);
  // Copied before the collection is moved into the Pull below.
  const std::string href = collection.href;
  // The pool and account id are copied here because the next call moves them.
  Pull pull{pool, std::move(collection), account_id, std::move(base_url), scope};
  auto step = caldav::first_tokens::take_first_token(std::move(pool), std::move(client), href, row,
                                                     std::move(account_id), brimlet::sync::locks::kCalendar, kLog,
                                                     std::move(pull));
  rt::spawn_detached(caldav::first_tokens::run_claimed(row, std::move(step)), "calendar first token");
  return true;
}

}  // namespace brimlet::calendar::sync::first_token
