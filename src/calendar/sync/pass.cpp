/*
 * Runs one calendar pass for an account, and also a lighter discovery that creates calendar rows
 * without reading their items. Under the account's calendar lock, a pass pushes local edits, lists
 * the server's collections, pulls each one, removes rows the listing lacks, settles the defaults,
 * expands instances and purges pushed deletes. The order matters: the push starts before the
 * pulls, removal needs a listing that a home answered, and promotion looks for defaults that must
 * be chosen by then. A collection's failure is collected and returned at the end, while a stop or
 * a failed calendar query ends the pass at once. The re-push, the whole pass and the transport can
 * be replaced through one mutex-guarded set of hooks.
 */
#include "calendar/sync/pass.h"

#include <chrono>
#include <mutex>

#include "account/sync_profile.h"
#include "caldav/client/urls.h"
#include "calendar/coverage.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/folders.h"
#include "calendar/storage/removed_calendar.h"
#include "calendar/sync/capability.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/default_choice.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/unreadable_report.h"
#include "calendar/sync/repush.h"
#include "calendar/sync/row_upkeep.h"
#include "calendar/sync/targets.h"
#include "caldav/dav_path.h"
#include "config/environment.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/task.h"
#include "sync/locks.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kPassLog = "brimlet_desktop_lib::calendar::sync";
using caldav::client::DavCalDavClient;
using caldav::client::DavKind;

// Replaceable pieces shared by the whole process. The mutex guards all three: each reader copies
// what it needs under the lock and calls it only after letting go, so a hook may itself install
// another hook without deadlock.
struct Seams {
  std::mutex mutex;
  RepushFn repush;
  SyncAllFn pass;
  std::shared_ptr<const caldav::client::DavTransport> transport;
};
Seams& seams() {
  // Allocated once and never deleted, so no destructor runs at exit and a task still finishing
  // then can take the mutex. Initialisation of a function-local static is thread-safe.
  static auto* slot = new Seams;
  return *slot;
}

// A stop raised inside a pull comes back as an ordinary failure, and this text is how it is told
// apart. The marker is searched for anywhere in the text, so a prefix put before it does not hide
// it.
bool is_cancel_text(const std::string& e) { return e.find("sync.cancelled:") != std::string::npos; }

// How long a calendar just made is spared from removal when the server's listing lacks it (a server may list a new
// collection late): five minutes, or BRIMLET_NEW_CALENDAR_GRACE_SECONDS read once at start-up (tests take 0).
std::chrono::seconds new_calendar_grace() {
  // The static is set on the first call and kept, so a change of the variable after that has no
  // effect. Without a usable integer the grace is 300 seconds.
  static const std::chrono::seconds grace{
      config::integer_from_environment("BRIMLET_NEW_CALENDAR_GRACE_SECONDS", 0).value_or(300)};
  return grace;
}

// Created within the grace; a created_at that does not parse counts as old.
bool created_recently(const std::string& created_at, std::chrono::sys_time<std::chrono::nanoseconds> cutoff) {
  // The cutoff is floored to the precision of the parsed time before they are compared. With a
  // grace of 300 s at 12:00:00 the cutoff is 11:55:00: a row made at 11:56:00 is recent, one made
  // at exactly 11:55:00 is not. A grace of 0 leaves only times later than now as recent.
  auto parsed = config::rfc3339::parse(created_at);
  return parsed && *parsed > std::chrono::floor<config::rfc3339::Instant::duration>(cutoff);
}

asio::awaitable<std::expected<DavCalDavClient, caldav::errors::DavFailure>> connect_client(
    const caldav::client::DavCredentials& creds) {
  // Going through current_transport() lets a transport set for tests serve these connections too.
  auto client = co_await DavCalDavClient::connect(creds.base_url, creds.email, creds.auth, current_transport());
  if (!client) {
    // The failure is passed on as a DavFailure, not flattened to a string; only its text is
    // extended here, with a key in front and the base URL behind.
    auto failure = caldav::errors::led_by("error.network.caldav_connect_failed: ", std::move(client.error()));
    failure.text += " (" + creds.base_url + ")";
    co_return std::unexpected(std::move(failure));
  }
  co_return std::move(*client);
}

// A default row just switched on, as stored: the URL finds its collection in the listing again,
// and the type says which sync-target list it joins.
struct PromotedRow {
  std::string url, calendar_type;
};

// Switches on the default rows that are off and whose URL is among new_urls, and answers those it
// switched. A default that is off but not in new_urls is left alone, so a calendar the user turned
// off is not turned on again by a later pass that finds nothing new.
asio::awaitable<std::expected<std::vector<PromotedRow>, std::string>> promote_new_defaults(
    db::pool::PoolHandle pool, const std::string& account_id, const std::vector<std::string>& new_urls) {
  std::vector<PromotedRow> promoted;
  struct Row {
    std::string id, url, type;
  };
  std::vector<Row> rows;
  {
    // The rows are read out whole inside this block so that the connection goes back to the pool
    // before the loop below, where each promotion is handed the pool itself.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT id, url, calendar_type FROM calendars\n         WHERE account_id = ? AND is_default = 1 AND is_sync = 0");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind(1, account_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      rows.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2)});
    }
  }
  for (const auto& row : rows) {
    bool is_new = false;
    // Compared as collections, not as plain strings. With new_urls empty no row matches and
    // nothing is promoted.
    for (const auto& url : new_urls) is_new = is_new || targets::url_collection_equal(row.url, url);
    if (!is_new) continue;
    auto done = co_await storage::promote_calendar_sync_once(pool, row.id);
    if (!done) co_return std::unexpected(done.error());
    promoted.push_back({row.url, row.type});
  }
  if (!promoted.empty())
    logging::info(kPassLog, "[Calendar Sync] account={} default row {} 건 is_sync 0→1 승격", account_id, promoted.size());
  co_return promoted;
}

// Whether a stored sync-target list was written for one of the promoted rows.
asio::awaitable<bool> add_promoted_to_sync_targets(db::pool::PoolHandle pool, const std::string& account_id,
                                                   const std::vector<PromotedRow>& promoted) {
  bool changed = false;
  for (const auto& row : promoted) {
    // A failed add is only logged: the row stays promoted and the other rows are still tried. An
    // answer of false means the list was not changed for this row, so it does not count as a
    // change.
    auto added = co_await targets::add_url_to_sync_targets(pool, account_id, row.calendar_type, row.url);
    if (!added)
      logging::warn(kPassLog, "[Calendar Sync] default 폴더 settings add 실패 url={} type={} err={}", row.url,
                    row.calendar_type, added.error());
    else if (*added)
      changed = true;
  }
  co_return changed;
}

// A kept folder the server no longer has: its unsent items stay shown, each reported once as not reaching the server,
// with what its push was and the status the server refused it with.
asio::awaitable<void> report_removed_collection(db::pool::PoolHandle pool, const OptApp& app, const models::Calendar& c) {
  // The marking comes before the check for the app, so a pass with no page to tell still marks the
  // calendar and only the reports are left out.
  auto unsent = co_await storage::mark_calendar_removed(pool, c.id);
  if (!unsent) {
    logging::error(kPassLog, "[Sync] 삭제된 캘린더 표시 실패 id={} err={}", c.id, unsent.error());
    co_return;
  }
  if (!app) co_return;
  // One failure for each unsent item, carrying that item's own refused status rather than one
  // status for the whole collection.
  for (const auto& item : *unsent)
    emit_calendar_sync_failed(*app, item.id, item.kind, item.op,
                              caldav::errors::DavFailure{static_cast<int>(item.status),
                                                         "error.calendar.collection_removed: 서버에서 삭제된 컬렉션 — "
                                                         "전송되지 않은 항목 url=" + c.url});
}

// Whether a default calendar went: another one is then made default and synced, as for a new account. A default is
// no exception: one deleted on the server would otherwise stay shown, and take writes the server refuses. One that
// still holds items that never reached the server stays for them, marked removed: no default, and no new writes.
asio::awaitable<bool> remove_stale_calendars(db::pool::PoolHandle pool, const OptApp& app,
                                             const std::vector<models::Calendar>& locals,
                                             const std::vector<std::string>& discovered) {
  // One cutoff is taken for the whole loop, so all rows are judged against the same moment.
  const auto cutoff = std::chrono::system_clock::now() - new_calendar_grace();
  // These point into `locals`, which the caller must keep alive and unchanged until this coroutine
  // ends, across every await below.
  std::vector<const models::Calendar*> stale;
  bool default_removed = false;
  for (const auto& c : locals) {
    // Subscription rows are never judged by the listing, and a calendar made within the grace is
    // spared even when the listing lacks it.
    if (c.calendar_type == "subscription" || created_recently(c.created_at, cutoff)) continue;
    bool listed = false;
    for (const auto& url : discovered) listed = listed || targets::url_collection_equal(c.url, url);
    if (!listed) stale.push_back(&c);
  }
  if (stale.empty()) co_return false;
  logging::info(kPassLog, "[Sync] stale 캘린더 {} 건 hard delete 판정 (서버 응답 누락 → 공유 중지/삭제)", stale.size());
  for (const auto* c : stale) {
    logging::info(kPassLog, "[Sync] stale calendar 삭제 시도: id={} name={} url={}", c->id, c->name, c->url);
    auto done = co_await storage::delete_calendar_unless_unpushed(pool, c->id);
    if (!done) {
      logging::error(kPassLog, "[Sync] stale calendar 삭제 실패 (좀비 잔존) id={} url={} err={}", c->id, c->url, done.error());
      // A failed delete leaves the row and does not set default_removed, so no replacement default
      // is sought on its account. The next pass that finds it missing from the listing tries
      // again.
      continue;
    }
    // A value here is the number of unsent changes that kept the calendar from being deleted; an
    // empty optional means the row is gone.
    if (*done) {
      logging::warn(kPassLog, "[Sync] stale calendar 삭제 보류 — 미전송 로컬 변경 {} 건 보호: id={} name={} url={}", **done,
                    c->id, c->name, c->url);
      co_await report_removed_collection(pool, app, *c);
    }
    // Reached both when the row was deleted and when it was kept for unsent items, since in either
    // case it no longer serves as the default.
    if (c->is_default) default_removed = true;
  }
  co_return default_removed;
}

// The listed collections whose rows are synced: what the pass counts as the calendars it synced.
std::uint64_t synced_collection_count(const std::vector<models::Calendar>& locals,
                                      const std::vector<std::string>& discovered) {
  // Counts listed URLs, not rows: the break stops at the first synced row that matches, so two
  // rows for one collection count once. With three collections listed and synced rows for two of
  // them, the answer is 2.
  std::uint64_t n = 0;
  for (const auto& url : discovered) {
    for (const auto& c : locals) {
      if (!c.is_sync || !targets::url_collection_equal(c.url, url)) continue;
      ++n;
      break;
    }
  }
  return n;
}

asio::awaitable<std::expected<std::pair<std::int64_t, std::int64_t>, std::string>> purge_tombstones(
    db::pool::PoolHandle pool) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Only deletes with nothing left to push go. A row with deleted = 1 and dirty = 1 still has to
  // reach the server, and removing it here would lose the user's delete. No account is named, so
  // the purge covers the rows of every account.
  auto events = db::execute(conn->get(), "DELETE FROM events WHERE deleted = 1 AND dirty = 0");
  if (!events) co_return std::unexpected(events.error().text());
  auto todos = db::execute(conn->get(), "DELETE FROM todos WHERE deleted = 1 AND dirty = 0");
  if (!todos) co_return std::unexpected(todos.error().text());
  co_return std::pair{*events, *todos};
}

}  // namespace

// Turns the account's domain flags into what a pass may touch: calendar governs events, tasks
// governs to-dos.
asio::awaitable<SyncScope> SyncScope::for_account(db::pool::PoolHandle pool, std::string account_id) {
  auto flags = co_await account::manager::get_domain_sync_flags(pool, account_id);
  co_return SyncScope{flags.calendar, flags.tasks};
}

// A null pointer takes the replacement away again, and the program's own transport is used from
// the next call on.
void set_transport_for_tests(std::shared_ptr<const caldav::client::DavTransport> transport) {
  std::lock_guard lock(seams().mutex);
  seams().transport = std::move(transport);
}

// Answers a shared pointer, so a client built on it keeps its transport alive even if another one
// is set meanwhile.
std::shared_ptr<const caldav::client::DavTransport> current_transport() {
  std::lock_guard lock(seams().mutex);
  return seams().transport ? seams().transport : caldav::client::program_transport();
}

// Replaces what repush_dirty runs; an empty function brings repush_edits back.
void install_repush_dirty(RepushFn repush) {
  std::lock_guard lock(seams().mutex);
  seams().repush = std::move(repush);
}

asio::awaitable<std::expected<void, std::string>> repush_dirty(RepushArgs args) {
  // The hook is copied out under the lock and awaited after it. Holding a std::mutex over a
  // co_await would block other users of the hooks for as long as the push runs, and the coroutine
  // might resume on another thread, which may not unlock it.
  RepushFn repush;
  {
    std::lock_guard lock(seams().mutex);
    repush = seams().repush;
  }
  if (repush) {
    auto replaced = co_await repush(std::move(args));
    co_return replaced;
  }
  auto done = co_await repush_edits(std::move(args));
  co_return done;
}

// Builds a new client after the server refused `refused`. No value means there is nothing to retry
// with, either because no fresh credentials came or because connecting with them failed; the
// caller then reports its own first failure.
asio::awaitable<std::optional<DavCalDavClient>> refresh_caldav_client(db::pool::PoolHandle pool,
                                                                      std::string account_id,
                                                                      caldav::client::DavAuth refused) {
  auto creds = co_await caldav::client::refresh_dav_credentials_for(pool, account_id, std::move(refused), DavKind::CalDav);
  if (!creds) co_return std::nullopt;
  auto client = co_await DavCalDavClient::connect(creds->base_url, creds->email, creds->auth, current_transport());
  if (!client) {
    logging::warn(kPassLog, "[Calendar Sync] 401 후 클라이언트 재생성 실패 (재시도 생략): account={} err={}", account_id,
                  client.error());
    co_return std::nullopt;
  }
  co_return std::move(*client);
}

namespace {

// The listing of the account's calendar homes; a 401 spends the pass's one credential refresh, and the fresh
// client serves the rest of the pass.
asio::awaitable<std::expected<caldav::client::DiscoverListing, caldav::errors::DavFailure>> discover_with_refresh(
    db::pool::PoolHandle pool, const std::string& account_id, const caldav::client::DavCredentials& creds,
    DavCalDavClient& client) {
  // Each synced collection is asked for its own version when its pull begins.
  const auto versions = caldav::client::CollectionVersions::Omitted;
  // The first try uses the client as it was connected. An answer here, even an empty one, is taken
  // as it is.
  auto listing = co_await client.discover_calendars_with_listing(versions);
  if (listing) co_return listing;
  // Only a 401 can be helped by new credentials; any other failure goes back at once, its status
  // kept.
  if (listing.error().status != 401) co_return std::unexpected(listing.error());
  logging::warn(kPassLog, "[Calendar Sync] 디스커버리 401 — 토큰 갱신 후 1회 재시도: account={} err={}", account_id,
                listing.error());
  auto fresh = co_await refresh_caldav_client(pool, account_id, creds.auth);
  // When the refresh fails, the caller gets the listing's 401, which is the refusal that explains
  // why the pass stopped.
  if (!fresh) co_return std::unexpected(listing.error());
  // `client` refers to the caller's own variable, so the pulls after the listing use the refreshed
  // client too. The `creds` the caller holds are not changed.
  client = std::move(*fresh);
  // The second answer is final: another 401 is returned and not refreshed again.
  auto again = co_await client.discover_calendars_with_listing(versions);
  if (!again) co_return std::unexpected(again.error());
  co_return again;
}

// The stored sync targets lose the entries the listing no longer holds; whether they were written.
asio::awaitable<bool> prune_against_listing(db::pool::PoolHandle pool, const std::string& account_id,
                                            const caldav::client::DiscoverListing& listing,
                                            const std::vector<models::Calendar>& locals) {
  const auto cutoff = std::chrono::system_clock::now() - new_calendar_grace();
  // The view keeps the usable collections apart from all listed hrefs and says whether every
  // property was read, so that the pruning can weigh an incomplete listing.
  targets::ListingView view;
  for (const auto& c : listing.calendars) view.collection_hrefs.push_back(c.href);
  view.listed_hrefs = listing.listed_hrefs;
  view.complete = listing.props_complete;
  std::vector<targets::LocalCalendarRef> refs;
  // Each local calendar goes along with two marks, whether it is the default and whether it is
  // still within the grace.
  for (const auto& c : locals) refs.push_back({c.url, c.is_default, created_recently(c.created_at, cutoff)});
  auto pruned = co_await targets::prune_sync_targets(pool, account_id, std::move(view), std::move(refs));
  if (!pruned) {
    logging::warn(kPassLog, "[Calendar Sync] prune_sync_targets 실패 (계속 진행): account_id={} err={}", account_id,
                  pruned.error());
    // A failed pruning answers false, as if nothing had been written, and the pass goes on with
    // the stored targets as they were.
    co_return false;
  }
  co_return *pruned;
}

// Both lists hold URLs resolved against the base URL. `discovered` decides which local rows are
// stale and what is counted as synced, `fresh` which defaults may be switched on.
struct ListedUrls {
  std::vector<std::string> discovered;  // every collection's full URL
  std::vector<std::string> fresh;       // those no local calendar had before the pulls
};

ListedUrls new_collection_urls(const std::string& account_id, const std::string& base_url,
                               const std::vector<caldav::client::DavCollection>& collections,
                               const std::vector<models::Calendar>& locals) {
  ListedUrls out;
  for (const auto& c : collections) {
    auto full = caldav::client::resolve_full_url(base_url, c.href);
    // Copied here first, because the same string may be moved into `fresh` below.
    out.discovered.push_back(full);
    bool known = false;
    for (const auto& l : locals) known = known || targets::url_collection_equal(l.url, full);
    if (!known) out.fresh.push_back(std::move(full));
  }
  if (!out.fresh.empty())
    logging::info(kPassLog, "[Calendar Sync] account={} 신규 발견 캘린더 URL {} 건", account_id, out.fresh.size());
  return out;
}

using Progress = std::shared_ptr<caldav::PassProgress>;

// One place builds the name, so that to_reach, reaching and reached are given the same text for a
// collection.
std::string collection_named(const caldav::client::DavCollection& c) {
  return "calendar " + c.name + " (" + c.href + ")";
}

// Takes its arguments by value, since the task may go on after repush_first has returned and its
// frame is gone. A failed re-push is logged and goes no further, so it never fails the pass.
asio::awaitable<void> repush_to_the_end(RepushArgs args, Progress progress, std::string what) {
  const std::string account_id = args.account_id;
  auto repushed = co_await repush_dirty(std::move(args));
  if (!repushed)
    logging::warn(kPassLog, "[Calendar Sync] account={} 재-push 패스 실패 (격리, pull 계속 진행): {}", account_id,
                  repushed.error());
  // Marked reached after a failure as well: the step is over, whatever came of it.
  if (progress) progress->reached(what);
}

// The re-push runs before the pulls, only for a moment: a server slow to take the writes (one that holds a PUT
// through its tries) then gets them in the background, outside the account's sync lock, while the pulls read beside
// them. A pass of its own (the start-up's, the scheduled one) must not hold every calendar's reads behind one write.
asio::awaitable<void> repush_first(RepushArgs args, Progress progress) {
  // Both strings are taken from `args` before it is moved into the task; the account id is needed
  // again for the log line below.
  const std::string account_id = args.account_id;
  std::string what = "local changes to " + args.credentials.base_url;
  if (progress) progress->reaching(what);
  auto task = rt::spawn(repush_to_the_end(std::move(args), progress, std::move(what)));
  // No value means the wait ran out while the push was still going. The task is not stopped by
  // that, and the pulls begin beside it.
  auto joined = co_await task.join_for(caldav::kRepushWait);
  if (!joined)
    logging::info(kPassLog, "[Calendar Sync] account={} 재-push 진행 중 — 백그라운드에서 계속, pull 먼저 진행", account_id);
}

// A member no pull could read is named in the pass's answer and told to the page, once per pass that meets it.
void take_pull(const collection_pull::PullResult& pulled, const OptApp& app, CalendarSyncSummary& summary) {
  // Adds to the totals, so a pass may call it more than once; a promoted default's pull is added
  // to those of the main loop. The unreadable members enter the summary even when there is no app
  // to report to.
  summary.events += pulled.counts.first;
  summary.todos += pulled.counts.second;
  for (const auto& member : pulled.unreadable) summary.unreadable.push_back(member.href);
  if (app) report_unreadable(*app, pulled.calendar_id, pulled.unreadable);
  if (app) report_read_conflicts(*app, pulled.conflicts);
}

// Every collection in listing order; a failed one is recorded and the next one pulled. Only a stop ends it early.
asio::awaitable<std::expected<std::vector<caldav::errors::DavFailure>, caldav::errors::DavFailure>> pull_every_collection(
    db::pool::PoolHandle pool, const DavCalDavClient& client, const std::vector<caldav::client::DavCollection>& collections,
    const std::string& account_id, const std::string& base_url, rt::CancellationToken cancel,
    collection_pull::ScopeFlags flags, const OptApp& app, CalendarSyncSummary& summary, const Progress& progress) {
  std::vector<caldav::errors::DavFailure> failures;
  // The names of all collections are announced before the first pull, so a pass cut short can
  // still tell which ones it had not come to.
  if (progress) {
    std::vector<std::string> names;
    for (const auto& c : collections) names.push_back(collection_named(c));
    progress->to_reach(std::move(names));
  }
  for (const auto& c : collections) {
    // Asked before each collection, so a stop between two pulls begins no further request.
    if (cancel.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(collection_pull::kAccountStopped));
    if (progress) progress->reaching(collection_named(c));
    auto pulled = co_await collection_pull::sync_one_collection(pool, client, c, account_id, base_url, cancel, flags);
    // Told before the result is looked at, so a collection that failed also counts as reached.
    if (progress) progress->reached(collection_named(c));
    if (pulled) {
      take_pull(*pulled, app, summary);
      if (progress) progress->count(1, pulled->counts.first, pulled->counts.second);
      continue;
    }
    // A stop met inside the pull ends the loop here. Taken for a plain failure it would be listed
    // against this one collection and the next one would be tried.
    if (is_cancel_text(pulled.error().text)) co_return std::unexpected(pulled.error());
    logging::warn(kPassLog, "[Calendar Sync] 컬렉션 sync 실패 (다음 컬렉션 계속 진행): name={} url={} err={}", c.name,
                  c.href, pulled.error());
    // The error is moved only after it was logged. The collection's name goes in front because all
    // texts are later joined into one.
    failures.push_back(caldav::errors::led_by(c.name + ": ", std::move(pulled.error())));
  }
  co_return failures;
}

// A default found new in this pass becomes syncable, joins the stored targets and is pulled at once.
asio::awaitable<std::expected<void, caldav::errors::DavFailure>> promote_and_pull_new_defaults(
    db::pool::PoolHandle pool, const DavCalDavClient& client, const std::vector<caldav::client::DavCollection>& collections,
    const std::string& account_id, const std::string& base_url, const std::vector<std::string>& new_urls,
    rt::CancellationToken cancel, collection_pull::ScopeFlags flags, const OptApp& app, CalendarSyncSummary& summary) {
  auto promoted = co_await promote_new_defaults(pool, account_id, new_urls);
  // Without the promoted rows there is nothing to pull, so a database failure ends the pass, with
  // no server status to name.
  if (!promoted) co_return std::unexpected(caldav::errors::no_answer(promoted.error()));
  auto targeted = co_await add_promoted_to_sync_targets(pool, account_id, *promoted);
  if (targeted) summary.targets_changed = true;
  for (const auto& row : *promoted) {
    if (cancel.is_cancelled()) co_return std::unexpected(caldav::errors::no_answer(collection_pull::kAccountStopped));
    const caldav::client::DavCollection* match = nullptr;
    for (const auto& c : collections) {
      // A listed href may be relative while the row's URL may be full, so the href is resolved
      // before the two are compared.
      if (targets::url_collection_equal(caldav::client::resolve_full_url(base_url, c.href), row.url)) {
        match = &c;
        break;
      }
    }
    if (match == nullptr) {
      logging::warn(kPassLog, "[Calendar Sync] promoted url 이 dav_calendars 에 없음 — url={}", row.url);
      // The row stays switched on and in the targets; only its pull in this pass is skipped.
      continue;
    }
    auto pulled = co_await collection_pull::sync_one_collection(pool, client, *match, account_id, base_url, cancel, flags);
    if (!pulled) {
      if (is_cancel_text(pulled.error().text)) co_return std::unexpected(pulled.error());
      logging::warn(kPassLog, "[Calendar Sync] promoted default 재동기화 실패 url={} err={}", row.url, pulled.error());
      // A failed pull of a promoted default is logged and left out of the failures that sync_all
      // returns, so by itself it does not fail the pass.
      continue;
    }
    take_pull(*pulled, app, summary);
    logging::info(kPassLog, "[Calendar Sync] promoted default 재동기화: url={} events={} todos={}", row.url,
                  pulled->counts.first, pulled->counts.second);
  }
  co_return std::expected<void, caldav::errors::DavFailure>{};
}

// The collections' failures as one: the status they were all refused with, else none.
caldav::errors::DavFailure partial_failure(const std::vector<caldav::errors::DavFailure>& failures) {
  // Two failures "Work: timeout" and "Home: refused" become "Work: timeout; Home: refused", behind
  // the key and the count of 2.
  std::string joined;
  for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f.text;
  return {caldav::errors::shared_status(failures), "error.network.caldav_partial_sync_failed: " + std::to_string(failures.size()) + " 개 컬렉션 실패 — " +
                      joined};
}

}  // namespace

asio::awaitable<std::expected<CalendarSyncSummary, caldav::errors::DavFailure>> sync_all(db::pool::PoolHandle pool,
                                                                          std::string account_id, OptApp app,
                                                                          rt::CancellationToken cancel,
                                                                          PushScanMode mode, Progress progress) {
  CalendarSyncSummary summary;
  auto scope = co_await SyncScope::for_account(pool, account_id);
  // With both kinds off there is no work: the pass answers an empty summary as a success, before
  // it takes the lock or opens a connection.
  if (!scope.events && !scope.todos) {
    logging::debug(kPassLog,
                   "[Calendar Sync] account={} 생략 (calendar/todo 유효 플래그 모두 off — 사용자 토글 또는 관리자 정책)",
                   account_id);
    co_return summary;
  }
  auto capable = co_await has_caldav_capability(pool, account_id, "Calendar Sync");
  if (!capable) co_return summary;

  // discover_calendars_only takes the same lock, so for one account a pass and a discovery never
  // create or remove calendar rows at the same time.
  auto lock = brimlet::sync::locks::domain_sync_lock(account_id, brimlet::sync::locks::kCalendar);
  const std::string earlier = "the calendar sync already under way";
  if (progress) progress->reaching(earlier);
  // The guard lives in the coroutine's frame and is held until the pass returns, on every path
  // out. A re-push still in the background then is not covered by it.
  auto guard = co_await lock->lock();
  if (progress) {
    progress->reached(earlier);
    progress->began();
  }
  const auto stopped = [] { return std::unexpected(caldav::errors::no_answer(collection_pull::kAccountStopped)); };
  // The wait for the lock may have been long, so a stop asked for meanwhile is honoured before
  // credentials are read.
  if (cancel.is_cancelled()) co_return stopped();

  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, DavKind::CalDav);
  if (!creds) co_return std::unexpected(caldav::errors::no_answer(creds.error()));
  // Until the listing is read, the server itself is what the pass has not reached.
  const std::string server = "server " + creds->base_url;
  if (progress) progress->reaching(server);
  logging::debug(kPassLog, "[Calendar Sync] 시작: account_id={}, base_url={}, scope=(events={}, todos={})", account_id,
                 creds->base_url, scope.events, scope.todos);

  // Brings the stored targets in order before anything is pulled. A failure is only logged; a
  // change sets targets_changed, which is never cleared again within the pass.
  auto reconciled = co_await targets::reconcile_sync_targets(pool, account_id);
  if (!reconciled)
    logging::warn(kPassLog, "[Calendar Sync] reconcile_sync_targets 실패 (계속 진행): account_id={} err={}", account_id,
                  reconciled.error());
  else if (*reconciled)
    summary.targets_changed = true;

  auto connected = co_await connect_client(*creds);
  if (!connected) co_return std::unexpected(connected.error());
  auto client = std::move(*connected);
  if (cancel.is_cancelled()) co_return stopped();

  // Holds its own copy of the credentials and handles, so it stays valid if the push outlasts this
  // pass.
  RepushArgs repush{pool, account_id, *creds, app, scope, mode};
  co_await repush_first(std::move(repush), progress);

  // May swap `client` for a refreshed one, so it has to come before everything that hands the
  // client on.
  auto listing = co_await discover_with_refresh(pool, account_id, *creds, client);
  if (!listing) co_return std::unexpected(listing.error());
  if (progress) progress->reached(server);
  const auto& collections = listing->calendars;
  const auto& base_url = creds->base_url;

  // Read before the pulls, which may create rows: read afterwards, a collection seen for the first
  // time would already look known and would not be in `urls.fresh`.
  auto locals = co_await storage::list_calendars(pool, account_id);
  if (!locals) co_return std::unexpected(caldav::errors::no_answer(locals.error()));
  const bool pruned_targets = co_await prune_against_listing(pool, account_id, *listing, *locals);
  if (pruned_targets) summary.targets_changed = true;
  const auto urls = new_collection_urls(account_id, base_url, collections, *locals);

  const collection_pull::ScopeFlags flags{scope.events, scope.todos};
  // Only a stop comes back as an error here. Failures of single collections are kept in the
  // vector, and the steps below still run for the collections that did read.
  auto failures =
      co_await pull_every_collection(pool, client, collections, account_id, base_url, cancel, flags, app, summary,
                                     progress);
  if (!failures) co_return std::unexpected(failures.error());

  // A home that answered names every collection it holds: an empty listing of it too.
  bool default_removed = false;
  // An empty listing with no home answering proves nothing; without this condition it would make
  // every calendar past its grace look stale. With homes_answered set, an empty list means the
  // account truly holds none, and the rows go.
  if (!collections.empty() || listing->homes_answered) {
    // Listed again because the pulls may have added or changed rows since `locals` was read.
    auto again = co_await storage::list_calendars(pool, account_id);
    if (!again) co_return std::unexpected(caldav::errors::no_answer(again.error()));
    // The last check before rows are deleted, so a stop asked for during the pulls removes
    // nothing.
    if (cancel.is_cancelled()) co_return stopped();
    default_removed = co_await remove_stale_calendars(pool, app, *again, urls.discovered);
  }

  // The defaults are settled before the promotion below, which looks for rows already marked
  // is_default. Run the other way round, a default chosen in this pass would stay switched off.
  co_await choose_event_default(pool, client, account_id, collections);
  auto defaulted = co_await storage::ensure_default_calendar(pool, account_id);
  if (!defaulted) co_return std::unexpected(caldav::errors::no_answer(defaulted.error()));
  // A removed default counts as a change of the collections too, so the to-do default is chosen
  // with that in mind.
  const bool collections_new = !urls.fresh.empty() || default_removed;
  auto todo_default = co_await choose_todo_default(pool, client, account_id, collections, collections_new);

  // The default that replaces a removed one may be any listed collection, and is switched on as a new one would be;
  // so is a to-do list that became the default now.
  auto promotable = default_removed ? urls.discovered : urls.fresh;
  if (todo_default) promotable.push_back(*todo_default);
  // Say the default X was removed and A and B were known before: `fresh` is empty, yet
  // `promotable` holds A and B, so whichever became the default can be switched on. Rows that are
  // not the default are not touched by this.
  if (!promotable.empty()) {
    auto promoted = co_await promote_and_pull_new_defaults(pool, client, collections, account_id, base_url, promotable,
                                                           cancel, flags, app, summary);
    if (!promoted) co_return std::unexpected(promoted.error());
  }

  // Runs after the last pull, promoted defaults included, so their items are expanded as well. A
  // failure affects what is shown, not what was synced, and does not fail the pass.
  auto expanded = co_await coverage::expand_all_with_coverage(pool, account_id);
  if (!expanded)
    logging::error(kPassLog, "[Sync] account={} 인스턴스 확장 실패 (일정 미표시 가능): {}", account_id, expanded.error());

  auto purged = co_await purge_tombstones(pool);
  if (!purged) co_return std::unexpected(caldav::errors::no_answer(purged.error()));
  if (purged->first > 0 || purged->second > 0)
    logging::info(kPassLog, "[Calendar Sync] tombstone purge 완료: events={} todos={}", purged->first, purged->second);

  // Read a third time, since removal and promotion have changed which rows exist and which are
  // synced.
  auto settled = co_await storage::list_calendars(pool, account_id);
  if (!settled) co_return std::unexpected(caldav::errors::no_answer(settled.error()));
  summary.calendars = synced_collection_count(*settled, urls.discovered);
  logging::info(kPassLog, "[Calendar Sync] 완료: {} 캘린더, {} 이벤트, {} 할일", summary.calendars, summary.events,
                summary.todos);
  // Told only now, so that one failing collection does not keep the others from removal, defaults,
  // expansion and purge. What was stored stays stored; the caller gets the failure in place of the
  // summary.
  if (!failures->empty()) co_return std::unexpected(partial_failure(*failures));
  co_return summary;
}

asio::awaitable<std::expected<DiscoveredCalendars, std::string>> discover_calendars_only(db::pool::PoolHandle pool,
                                                                                         std::string account_id) {
  auto capable = co_await has_caldav_capability(pool, account_id, "Calendar Discovery");
  // An account without the capability is no error: the answer holds no calendars and no changed
  // targets.
  if (!capable) co_return DiscoveredCalendars{};
  auto lock = brimlet::sync::locks::domain_sync_lock(account_id, brimlet::sync::locks::kCalendar);
  auto guard = co_await lock->lock();
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, DavKind::CalDav);
  if (!creds) co_return std::unexpected(creds.error());
  logging::info(kPassLog, "[Calendar Discovery] 시작(폴더 목록 확인): account_id={}, base_url={}", account_id,
                creds->base_url);
  auto connected = co_await connect_client(*creds);
  if (!connected) co_return std::unexpected(std::move(connected.error().text));
  auto client = std::move(*connected);
  // The same single retry as in the pass, with the plain listing: only a 401 is retried, and if
  // the refresh gives no client, the first failure is returned.
  auto listed = co_await client.discover_calendars();
  if (!listed) {
    if (listed.error().status != 401) co_return std::unexpected(std::move(listed.error().text));
    logging::warn(kPassLog, "[Calendar Discovery] 디스커버리 401 — 토큰 갱신 후 1회 재시도: account={} err={}", account_id,
                  listed.error());
    auto fresh = co_await refresh_caldav_client(pool, account_id, creds->auth);
    if (!fresh) co_return std::unexpected(std::move(listed.error().text));
    client = std::move(*fresh);
    auto again = co_await client.discover_calendars();
    if (!again) co_return std::unexpected(std::move(again.error().text));
    // From here on the loop and the counts see only the second listing.
    listed = std::move(again);
  }
  // Rows this discovery creates: the default among them is switched on here, as the pass would switch on a
  // default it found new; after this discovery the pass finds none new and would leave every calendar off.
  std::vector<std::string> new_urls;
  for (const auto& c : *listed) {
    const auto full = caldav::client::resolve_full_url(creds->base_url, c.href);
    const auto path = caldav::dav_path::to_dav_path(full);
    // Rows are looked up by the path of the URL, and what is found decides between updating a row
    // and creating one.
    auto local = co_await collection_pull::load_local_calendar_state(pool, account_id, path);
    std::optional<std::string> local_id, local_type;
    if (local) {
      local_id = local->id;
      local_type = local->calendar_type;
    }
    auto type = collection_pull::resolve_remote_type(full, c.calendar_type, local_type);
    // No type means the collection gets no row here. It is still part of the count answered at the
    // end, which is the size of the listing.
    if (!type) continue;
    auto row = co_await collection_pull::ensure_calendar_row(local_id, pool, account_id, path, *type, c);
    if (!row) {
      logging::warn(kPassLog, "[Calendar Discovery] 캘린더 row 반영 실패 url={} err={}", full, row.error());
    } else if (!local_id) {
      // Only a row that was written and had no local id before is new. A failed one is logged and
      // left out, so it is not offered for promotion.
      new_urls.push_back(full);
    }
  }
  co_await choose_event_default(pool, client, account_id, *listed);
  // As in the pass, the default has to be marked before promote_new_defaults searches for it.
  auto defaulted = co_await storage::ensure_default_calendar(pool, account_id);
  if (!defaulted) co_return std::unexpected(defaulted.error());
  const bool collections_new = !new_urls.empty();
  auto todo_default = co_await choose_todo_default(pool, client, account_id, *listed, collections_new);
  // A to-do list that has just become the default may be an old row, so it is added by itself to
  // be switched on like a new one.
  if (todo_default) new_urls.push_back(*todo_default);
  DiscoveredCalendars found{.calendars = listed->size()};
  if (!new_urls.empty()) {
    auto promoted = co_await promote_new_defaults(pool, account_id, new_urls);
    if (!promoted) co_return std::unexpected(promoted.error());
    auto targeted = co_await add_promoted_to_sync_targets(pool, account_id, *promoted);
    found.targets_changed = targeted;
  }
  logging::info(kPassLog, "[Calendar Discovery] 완료: account_id={} 캘린더 {} 건 (REPORT 없음)", account_id, listed->size());
  co_return found;
}

// Replaces the pass run by the short overload of sync_all below; the full overload does not look
// at it.
void install_sync_all(SyncAllFn pass) {
  std::lock_guard lock(seams().mutex);
  seams().pass = std::move(pass);
}

// The form for callers that need only success or a message: it runs without an app, so nothing is
// told to the page, scans as a scheduled push does, and drops the summary and the failure's
// status.
asio::awaitable<std::expected<void, std::string>> sync_all(db::pool::PoolHandle pool, std::string account_id,
                                                           rt::CancellationToken cancel) {
  SyncAllFn pass;
  {
    std::lock_guard lock(seams().mutex);
    pass = seams().pass;
  }
  // Called on the copy, after the lock is released, so the replacement may run as long as it likes
  // without blocking the other hooks.
  if (pass) {
    auto replaced = co_await pass(std::move(pool), std::move(account_id), std::move(cancel));
    co_return replaced;
  }
  auto done = co_await sync_all(std::move(pool), std::move(account_id), std::nullopt, std::move(cancel),
                                PushScanMode::Scheduled);
  if (!done) co_return std::unexpected(std::move(done.error().text));
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::calendar::sync
