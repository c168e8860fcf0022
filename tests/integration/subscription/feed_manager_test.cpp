// The subscription manager over a migrated encrypted store and the fake backend's plain listener (behind a
// scripted resolver): subscribe fills and names the calendar, the cache decides when a refresh asks the server,
// a 304 or a bad feed leaves the events, bad subscriptions leave nothing behind, and the reconcile follows an
// array changed on another device.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <string>
#include <vector>

#include "../../unit/db/db_test_support.h"
#include "platform/app_handle.h"
#include "rt/runtime.h"
#include "settings/repo.h"
#include "subscription/ics_cache.h"
#include "subscription/manager.h"
#include "support/fake_zeph.h"
#include "support/scripted_resolver.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::subscription::manager {
namespace {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeZeph;
using brimlet::testing::ScriptedResolver;

// A recurring series with two overrides, one plain event, and an override whose series is not in the feed.
const std::string kTeamFeed =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME:Team\r\nX-WR-TIMEZONE:Asia/Seoul\r\n"
    "BEGIN:VEVENT\r\nUID:series\r\nDTSTART:20260105T003000Z\r\nDTEND:20260105T010000Z\r\nRRULE:FREQ=DAILY;COUNT=5\r\n"
    "SUMMARY:Standup\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series\r\nRECURRENCE-ID:20260106T003000Z\r\nDTSTART:20260106T020000Z\r\n"
    "SUMMARY:Standup moved\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:series\r\nRECURRENCE-ID:20260107T003000Z\r\nDTSTART:20260107T030000Z\r\n"
    "SUMMARY:Standup later\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:lunch\r\nDTSTART:20260108T030000Z\r\nSUMMARY:Lunch\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:orphan\r\nRECURRENCE-ID:20260109T003000Z\r\nDTSTART:20260109T003000Z\r\n"
    "SUMMARY:No series\r\nEND:VEVENT\r\n"
    "END:VCALENDAR\r\n";

// Every stamp the manager takes from `now` starts here, so expected texts such as
// 2026-01-05T08:00:00+00:00 and expiry sums can be written out exactly.
constexpr std::int64_t kStart = 1'767'600'000'000;  // 2026-01-05T08:00:00Z

// Each test gets its own store, fake server, runtime and manager. The helpers work through the
// manager or read the tables and the settings array directly, so a test can check what was stored
// as well as what was returned. Declaration order is also construction order: `port` is cut from
// `fake`, and `manager` comes last because its setup uses the pool, app handle, resolver, clocks
// and executor above it.
class FeedManager : public ::testing::Test {
 protected:
  FeedManager() : port(fake.plain_origin().substr(fake.plain_origin().rfind(':') + 1)) {
    // The name resolves to a documentation address, not to loopback, because a loopback target is
    // refused. The fetcher's reroute below then leads the connection to the fake server.
    dns->script("feeds.test", {{"198.51.100.7"}});
    // Subscribing needs an account with is_main = 1; without one it ends in
    // error.calendar.no_account before any request.
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
               "('main-id', 'me@example.org', 'Me', 'imap', 1, '2024-01-01T00:00:00+00:00', "
               "'2024-01-01T00:00:00+00:00')");
    // Only announcements with a null payload are counted, so one carrying data would show up as a
    // missing count.
    app.listen("db:calendar_changed", [this](const nlohmann::json& payload) {
      if (payload.is_null()) ++changed;
    });
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::testing::run_on(runtime.executor(), std::move(task));
  }
  std::string url(const std::string& path) { return "http://feeds.test:" + port + path; }
  // `extra` is taken by value so that the calendar content type can be appended to the caller's
  // own headers, such as an ETag.
  void serve(const std::string& path, const std::string& body, std::vector<std::pair<std::string, std::string>> extra = {}) {
    extra.emplace_back("Content-Type", "text/calendar; charset=utf-8");
    fake.script(path, {{.status = 200, .headers = extra, .body = body}});
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  // With the default empty name the calendar takes its name from the feed's X-WR-CALNAME; a name
  // passed here is kept instead.
  Result<models::IcsSubscription> subscribe(const std::string& path, const std::string& name = "",
                                            models::RefreshInterval interval = models::RefreshInterval::EveryDay) {
    return run(manager->subscribe({url(path), name, "#3366ff", interval}));
  }
  std::string array_text() {
    settings::SettingsRepo repo(pool);
    auto value = run(repo.get(kSettingsScope, kSettingsKey));
    return value && *value ? (*value)->dump() : "<none>";
  }
  std::size_t requests(const std::string& path) { return fake.journal_for(path).size(); }

  FakeZeph fake;
  rt::Runtime runtime{3};
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  platform::AppHandle app = platform::AppHandle::create();
  std::atomic<int> changed{0};
  // Atomic because the manager reads it through `now_ms` from work on the runtime's executor while
  // the test thread moves it. Tests age the cache by changing this value; they never advance the
  // separate `clock`.
  std::atomic<std::int64_t> now{kStart};
  rt::ManualClock clock;
  std::shared_ptr<ScriptedResolver> dns = std::make_shared<ScriptedResolver>();
  std::string port;
  std::shared_ptr<SubscriptionManager> manager = std::make_shared<SubscriptionManager>(ManagerSetup{
      .pool = pool,
      .app = app,
      .fetcher = ics_fetcher::IcsFetcher(ics_fetcher::FetcherSetup{
          .resolver = dns,
          .reroute_for_tests = [](const platform::net::IpAddress& ip) {
            return ip.to_string().starts_with("198.51.100.") ? platform::net::IpAddress::v4(127, 0, 0, 1) : ip;
          }}),
      .now_ms = [this] { return now.load(); },
      .clock = &clock,
      .executor = runtime.executor()});
};

TEST_F(FeedManager, SubscribeFillsAndNamesTheCalendarAndStoresTheEntryWithoutDeviceTimes) {
  serve("/s3cr3t/team.ics", kTeamFeed, {{"ETag", "\"t1\""}});
  auto made = subscribe("/s3cr3t/team.ics");
  ASSERT_TRUE(made.has_value()) << made.error().display() << " " << made.error().detail.value_or("");
  EXPECT_EQ(made->display_name, "Team");
  EXPECT_EQ(made->timezone, std::optional<std::string>("Asia/Seoul"));
  EXPECT_EQ(made->last_synced, std::optional<std::string>("2026-01-05T08:00:00+00:00"));
  EXPECT_TRUE(made->is_sync);
  // One announcement when the calendar row appears and one when its events are in.
  EXPECT_EQ(changed.load(), 2);
  const std::string id = made->id;
  // The row is read-only ("read") and has sync on, and its name comes from the feed because none
  // was passed.
  EXPECT_EQ(q("SELECT name || '|' || color || '|' || calendar_type || '|' || access_level || '|' || is_sync FROM "
              "calendars WHERE id = '" + id + "'"),
            "Team|#3366ff|subscription|read|1");
  // One series with its two overrides pointing at it, one plain event; the override without a series is dropped.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + id + "' AND recurrence_id IS NULL"), "2");
  // Overrides are tied to their series by the series row's id, not just by the shared uid. The two
  // matches are the occurrences of 6 and 7 January, so four of the feed's five VEVENTs are stored.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events e JOIN events m ON e.original_event_id = m.id WHERE e.calendar_id = '" + id +
              "' AND m.uid = 'series' AND m.recurrence_id IS NULL"),
            "2");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'orphan'"), "0");
  // 2592000000 ms is 30 days (30 × 86,400,000), although the chosen refresh interval is one day:
  // the cache's lifetime does not follow the interval.
  EXPECT_EQ(q("SELECT etag || '|' || (expires_at - fetched_at) || '|' || timezone FROM ics_cache"),
            "\"t1\"|2592000000|Asia/Seoul");
  // The synced entry holds null for last_synced and timezone even though the returned subscription
  // has both, since they belong to this device. The keys are in alphabetical order because
  // nlohmann::json sorts object keys by default.
  EXPECT_EQ(array_text(), "[{\"color\":\"#3366ff\",\"display_name\":\"Team\",\"id\":\"" + id +
                              "\",\"is_sync\":true,\"last_synced\":null,\"refresh_interval\":\"every_day\","
                              "\"timezone\":null,\"url\":\"" + url("/s3cr3t/team.ics") + "\"}]");
  auto listed = run(manager->load_all_subscriptions());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  // Comparing the whole dump means the listing has to fill in again the last_synced and timezone
  // that the array stores as null.
  EXPECT_EQ(models::to_json(listed->front()).dump(), models::to_json(*made).dump());
  // The timer is registered; a second subscribe of the same URL is a duplicate that changes nothing.
  EXPECT_EQ(manager->timers()->tasks.size(), 1u);
  auto twice = subscribe("/s3cr3t/team.ics", "Again");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "error.calendar.subscription_already_exists");
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE calendar_type = 'subscription'"), "1");
}

TEST_F(FeedManager, TheCacheDecidesWhenARefreshAsksAndA304OrABadFeedKeepsTheEvents) {
  serve("/feed.ics", kTeamFeed, {{"ETag", "\"t1\""}});
  auto made = subscribe("/feed.ics", "Mine");
  ASSERT_TRUE(made.has_value()) << made.error().display();
  const std::string id = made->id;
  // The row ids joined in a fixed order act as a fingerprint: a later refresh that removed or
  // added rows would change this text.
  const std::string events_before = q("SELECT GROUP_CONCAT(id) FROM (SELECT id FROM events ORDER BY id)");
  // Clears the two announcements of the subscribe, so the counts below belong to refreshes alone.
  changed = 0;
  // One millisecond before expiry the cache still answers. At exactly kLifetimeMs, a few lines on,
  // it counts as expired and the server is asked, so the boundary itself belongs to the expired
  // side.
  now = kStart + ics_cache::kLifetimeMs - 1;
  ASSERT_TRUE(run(manager->refresh(id, false)).has_value());
  EXPECT_EQ(requests("/feed.ics"), 1u);  // fresh: no request
  now = kStart + ics_cache::kLifetimeMs;
  fake.script("/feed.ics", {{.status = 304, .body = ""}});
  ASSERT_TRUE(run(manager->refresh(id, false)).has_value());
  ASSERT_EQ(requests("/feed.ics"), 2u);
  // Index 1 is the second request, the first being the subscribe's; it must carry the ETag stored
  // from that first answer.
  EXPECT_EQ(fake.journal_for("/feed.ics")[1].header("If-None-Match"), std::optional<std::string>("\"t1\""));
  EXPECT_EQ(q("SELECT GROUP_CONCAT(id) FROM (SELECT id FROM events ORDER BY id)"), events_before);
  // A 304 renews the cache's time without touching the events, and for that reason nothing is
  // announced.
  EXPECT_EQ(q("SELECT fetched_at FROM ics_cache"), std::to_string(now.load()));
  EXPECT_EQ(changed.load(), 0);

  // Forced, an HTML error page served as text/plain: refused, the events stay.
  fake.script("/feed.ics", {{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "<html>oops</html>"}});
  // Forcing is needed here because the 304 has just renewed the cache, and an unforced refresh
  // would return without a request. The text/plain type gets past the fetch, so the failure comes
  // from parsing; the same kind of page sent as text/html fails as a fetch error in the next test.
  auto html = run(manager->refresh(id, true));
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().message, "error.calendar.ical_parse_failed");
  EXPECT_EQ(q("SELECT GROUP_CONCAT(id) FROM (SELECT id FROM events ORDER BY id)"), events_before);
  // Events that all lack a start: refused, naming the count.
  serve("/feed.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  auto broken = run(manager->refresh(id, true));
  ASSERT_FALSE(broken.has_value());
  // The Korean detail says that 0 of 1 VEVENT blocks were parsed and that the body is suspected to
  // be damaged.
  EXPECT_EQ(broken.error().detail, std::optional<std::string>("VEVENT 블록 1건 중 0건 파싱 — 본문 손상 의심"));
  // A server gone mid-body.
  fake.script("/feed.ics", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}},
                             .body = kTeamFeed + std::string(20000, ' '), .truncate_after = 400}});
  // The padding makes the promised body far longer than the 400 bytes sent, and the cut falls
  // inside the feed itself. A short body must count as a failed fetch; parsing what arrived would
  // drop the events after the cut.
  auto cut = run(manager->refresh(id, true));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message, "error.calendar.subscription_fetch_failed");
  EXPECT_EQ(q("SELECT GROUP_CONCAT(id) FROM (SELECT id FROM events ORDER BY id)"), events_before);
  EXPECT_EQ(changed.load(), 0);
  // An emptied calendar empties the local one.
  serve("/feed.ics", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
  // A calendar with no VEVENT at all is a valid empty feed, unlike the one above whose only VEVENT
  // could not be parsed. Only the first may clear the stored events.
  ASSERT_TRUE(run(manager->refresh(id, true)).has_value());
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + id + "'"), "0");
  // The single announcement since the reset: neither the 304 nor the three failed refreshes added
  // one.
  EXPECT_EQ(changed.load(), 1);
}

TEST_F(FeedManager, ASubscriptionThatFailsLeavesNoEntryRowOrEvents) {
  fake.script("/html", {{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html>", .times = 0}});
  // (16 << 20) + 1 is 16,777,217 bytes, one more than 16 MiB.
  fake.script("/big", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body_size = (16u << 20) + 1,
                        .times = 0}});
  // The path redirects to itself, so the subscribe can only end if the fetcher stops following
  // hops.
  fake.script("/loop", {{.status = 302, .redirect = "/loop", .times = 0}});
  // The body is plain feed text and would parse; only the Content-Encoding header makes this
  // answer unacceptable.
  fake.script("/br", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}, {"Content-Encoding", "br"}},
                       .body = kTeamFeed, .times = 0}});
  struct Row {
    std::string url;
    std::string key;
  };
  // The rows share one store, so something left behind by one row would also upset the checks of
  // the rows after it.
  for (const Row& row : std::vector<Row>{{"ftp://feeds.test/a.ics", "error.calendar.subscription_scheme_unsupported"},
                                         {"not a url", "error.calendar.subscription_invalid_url"},
                                         {url("/html"), "error.calendar.subscription_fetch_failed"},
                                         {url("/big"), "error.calendar.subscription_fetch_failed"},
                                         {url("/loop"), "error.calendar.subscription_fetch_failed"},
                                         {url("/br"), "error.calendar.subscription_fetch_failed"},
                                         {"http://127.0.0.1:" + port + "/html", "error.calendar.subscription_fetch_failed"}}) {
    changed = 0;
    auto made = run(manager->subscribe({row.url, "", "#000000", models::RefreshInterval::EveryDay}));
    ASSERT_FALSE(made.has_value()) << row.url;
    EXPECT_EQ(made.error().message, row.key) << row.url;
    EXPECT_EQ(array_text(), "[]") << row.url;
    EXPECT_EQ(q("SELECT COUNT(*) FROM calendars"), "0") << row.url;
    EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "0") << row.url;
    // A failed subscribe announces twice as well, so listeners that saw the new calendar also
    // learn that it has gone.
    EXPECT_EQ(changed.load(), 2) << row.url;
  }
  EXPECT_TRUE(manager->timers()->tasks.empty());
  // The loopback row asks for the same /html path on the same port, so a request that got through
  // would raise this count to 2.
  EXPECT_EQ(fake.journal_for("/html").size(), 1u);  // the loopback literal was never asked
}

TEST_F(FeedManager, WithoutAMainAccountNothingIsWritten) {
  // The account row stays and only its flag is cleared: having some account is not enough.
  test::exec(pool, "UPDATE accounts SET is_main = 0");
  serve("/feed.ics", kTeamFeed);
  auto made = subscribe("/feed.ics");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().message, "error.calendar.no_account");
  // The array was never written at all, in contrast to the failing subscriptions above, which
  // leave "[]". The account is checked before anything is stored.
  EXPECT_EQ(array_text(), "<none>");
  EXPECT_EQ(requests("/feed.ics"), 0u);
}

TEST_F(FeedManager, UpdateAndUnsubscribeReachRowEventsTimerAndArray) {
  serve("/feed.ics", kTeamFeed);
  auto made = subscribe("/feed.ics", "Mine");
  ASSERT_TRUE(made.has_value());
  const std::string id = made->id;
  auto recoloured = run(manager->update({.id = id, .color = "#ff0000"}));
  ASSERT_TRUE(recoloured.has_value());
  // Events carry a colour column of their own, so a new calendar colour has to be written to them
  // too.
  EXPECT_EQ(q("SELECT DISTINCT color FROM events WHERE calendar_id = '" + id + "'"), "#ff0000");
  EXPECT_EQ(manager->timers()->tasks.size(), 1u);
  // Turning sync off drops the timer but keeps the calendar and its events; the forced refresh
  // further down still works in that state.
  auto stopped = run(manager->update({.id = id, .is_sync = false}));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(manager->timers()->tasks.empty());
  EXPECT_EQ(q("SELECT is_sync FROM calendars WHERE id = '" + id + "'"), "0");
  auto missing = run(manager->update({.id = "nope"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "error.calendar.subscription_not_found");

  serve("/feed.ics", kTeamFeed);
  ASSERT_TRUE(run(manager->refresh(id, true)).has_value());
  // Makes sure the refresh left a lock entry, without which the check after the unsubscribe that
  // none remains would prove nothing.
  ASSERT_FALSE(run(manager->refresh_lock_ids()).empty());
  ASSERT_TRUE(run(manager->unsubscribe(id)).has_value());
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM ics_cache"), "0");
  EXPECT_EQ(array_text(), "[]");
  EXPECT_TRUE(run(manager->refresh_lock_ids()).empty());
  // Unsubscribing an id that is already gone succeeds, whereas updating an unknown id fails with
  // subscription_not_found.
  EXPECT_TRUE(run(manager->unsubscribe(id)).has_value());
}

TEST_F(FeedManager, TheReconcileFollowsAnArrayChangedOnAnotherDevice) {
  serve("/kept.ics", kTeamFeed);
  serve("/gone.ics", kTeamFeed);
  auto kept = subscribe("/kept.ics", "Kept");
  auto gone = subscribe("/gone.ics", "Gone");
  ASSERT_TRUE(kept.has_value() && gone.has_value());
  // Another device: "gone" removed, "kept" re-pointed and renamed, a new one added.
  fake.script("/moved.ics", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = kTeamFeed, .times = 0}});
  fake.script("/added.ics", {{.status = 200, .headers = {{"Content-Type", "text/calendar"}}, .body = kTeamFeed, .times = 0}});
  // The copy keeps the id, which is what ties the changed entry to the existing calendar row; a
  // new id would read as one removal and one addition.
  auto moved = *kept;
  moved.url = url("/moved.ics");
  moved.display_name = "Moved";
  models::IcsSubscription added{"added-id", url("/added.ics"), "Added", "#00ff00", models::RefreshInterval::EveryWeek,
                                true, {}, {}};
  settings::SettingsRepo repo(pool);
  nlohmann::json array = nlohmann::json::array(
      {nlohmann::json::parse(models::to_array_entry(moved).dump()), nlohmann::json::parse(models::to_array_entry(added).dump())});
  // Written through the settings repo, past the manager, so rows, events and timers still reflect
  // the old array until the reconcile runs.
  ASSERT_TRUE(run(repo.set(kSettingsScope, kSettingsKey, array)).has_value());
  changed = 0;
  auto done = run(manager->reconcile_from_settings());
  ASSERT_TRUE(done.has_value()) << done.error().display();
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE id = '" + gone->id + "'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + gone->id + "'"), "0");
  EXPECT_EQ(q("SELECT name || '|' || url FROM calendars WHERE id = '" + kept->id + "'"), "Moved|" + url("/moved.ics"));
  // The array entry names no account; the reconcile attaches the new calendar to this device's
  // main account.
  EXPECT_EQ(q("SELECT account_id || '|' || name || '|' || is_sync FROM calendars WHERE id = 'added-id'"),
            "main-id|Added|1");
  // After the removal and at the end; the forced refreshes that follow announce their own, and on a slow machine
  // one may already have.
  EXPECT_GE(changed.load(), 2);
  // The forced refreshes of the moved and the added feed arrive.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The reconcile returns before its refreshes have finished, so the test polls until /moved.ics
  // has been asked and the added calendar has events. After 20 seconds it gives up and the checks
  // below report what is missing.
  while ((requests("/moved.ics") == 0 || q("SELECT COUNT(*) FROM events WHERE calendar_id = 'added-id'") == "0") &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(requests("/moved.ics"), 1u);
  EXPECT_NE(q("SELECT COUNT(*) FROM events WHERE calendar_id = 'added-id'"), "0");
  EXPECT_EQ(manager->timers()->tasks.count(gone->id), 0u);

  // Cleared everywhere, with no main account left: the removals happen, then the add fails.
  test::exec(pool, "UPDATE accounts SET is_main = 0");
  // The new array holds only this entry, so the kept and the added calendars both count as
  // removed.
  models::IcsSubscription later{"later-id", url("/added.ics"), "Later", "#00ff00", models::RefreshInterval::EveryDay,
                                true, {}, {}};
  ASSERT_TRUE(run(repo.set(kSettingsScope, kSettingsKey,
                           nlohmann::json::array({nlohmann::json::parse(models::to_array_entry(later).dump())})))
                  .has_value());
  auto orphaned = run(manager->reconcile_from_settings());
  ASSERT_FALSE(orphaned.has_value());
  EXPECT_EQ(orphaned.error().message, "error.calendar.no_account");
  // Zero rows although the reconcile failed: the removals come before the add and are not undone
  // by its error.
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars"), "0");
}

// Commands and reconciles may change the array at the same moment; none may lose another's entry.
TEST_F(FeedManager, OverlappingArrayChangesAreAllKept) {
  // All 24 tasks are started before the first is joined, so their read-change-write cycles on the
  // one array value can overlap on the runtime's threads.
  std::vector<rt::TaskHandle<Result<void>>> pushes;
  for (int i = 0; i < 24; ++i) {
    // Each entry has its own id and URL, so none can replace another or be taken for a duplicate.
    models::IcsSubscription s{"id-" + std::to_string(i), url("/f" + std::to_string(i) + ".ics"), "F", "#fff",
                              models::RefreshInterval::No, false, {}, {}};
    pushes.push_back(rt::spawn(runtime.executor(), manager->push_to_settings_array(s)));
  }
  for (auto& p : pushes) {
    auto joined = run(p.join());
    // There are two layers to check: the outer result tells whether the task could be joined, the
    // inner one whether the push itself succeeded.
    ASSERT_TRUE(joined.has_value() && joined->has_value());
  }
  auto all = run(manager->load_all_subscriptions());
  ASSERT_TRUE(all.has_value());
  // If two pushes had read the same array, the later write would drop the earlier entry and the
  // count would fall below 24.
  EXPECT_EQ(all->size(), 24u);
}

}  // namespace
}  // namespace brimlet::subscription::manager
