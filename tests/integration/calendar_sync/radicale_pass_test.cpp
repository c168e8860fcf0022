// The account's calendar sync pass against a real server (the peers' Radicale over HTTPS): a new account's
// collections are stored unsynced and nothing is pulled; a "Default" collection made later becomes the default, is
// pulled in the same pass and joins the stored sync targets; a collection the targets list is pulled (a series
// with two exceptions gives three rows); an unchanged collection costs no REPORT; server edits, deletions and
// additions arrive with the next pass; a collection that vanished takes its calendar row with it.
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "caldav/client/credentials.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/first_tokens.h"
#include "calendar/storage/events.h"
#include "calendar/storage/todos.h"
#include "db/migrations.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/single_calendar.h"
#include "platform/app_handle.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/dav_member_reads.h"
#include "support/eventually.h"
#include "support/ical_strict_check.h"
#include "support/peers.h"
#include "sync/locks.h"

namespace brimlet::calendar::sync {
namespace {

constexpr const char* kPassword = "calsyncpw";
constexpr const char* kIcs = "text/calendar; charset=utf-8";

std::string vcal(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Test//EN\r\n" + body + "END:VCALENDAR\r\n";
}
std::string vevent(const std::string& uid, const std::string& summary, const std::string& start,
                   const std::string& extra = "") {
  return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" +
         start.substr(0, 9) + "1" + start.substr(10) + "\r\nSUMMARY:" + summary + "\r\n" + extra + "END:VEVENT\r\n";
}

std::string vtodo(const std::string& uid, const std::string& summary, const std::string& extra = "") {
  return "BEGIN:VTODO\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:" + summary + "\r\n" + extra +
         "END:VTODO\r\n";
}

using Answer = std::expected<platform::http::Response, platform::http::TransportError>;

// The answer of the inner connection; a REPORT and a PROPFIND are counted, and cut mid-body while `cut` is set; a
// PUT's body is kept, and the PUT answered 500 without reaching the server while `fail_puts` is set; member reads
// are recorded (and refused when the test plays a server that does not offer them).
asio::awaitable<Answer> counted_send(std::shared_ptr<const caldav::client::DavConnection> inner,
                                     std::shared_ptr<std::atomic<int>> reports, std::shared_ptr<std::atomic<bool>> cut,
                                     std::shared_ptr<std::atomic<bool>> fail_puts, std::shared_ptr<brimlet::testing::DavMemberReads> reads,
                                     std::shared_ptr<std::vector<std::string>> put_bodies,
                                     std::shared_ptr<brimlet::testing::Lines> propfinds,
                                     std::shared_ptr<brimlet::testing::Lines> requests,
                                     platform::http::Request request) {
  if (request.method == "PUT") put_bodies->push_back(request.body.value_or(""));
  std::string depth;
  for (const auto& [name, value] : request.headers)
    if (name == "Depth") depth = value;
  const std::string path = request.url.substr(request.url.find('/', 8));
  if (request.method == "PROPFIND") propfinds->add("depth " + depth + " " + path);
  requests->add(request.method + " " + depth + " " + path);
  if (request.method == "PUT" && fail_puts->load()) co_return platform::http::Response::canned(500, {}, "down");
  if (auto refused = reads->record(request)) co_return std::move(*refused);
  const bool is_report = request.method == "REPORT";
  if (is_report) reports->fetch_add(1);
  auto answer = co_await inner->send(std::move(request));
  if (!is_report || !cut->load() || !answer) co_return answer;
  auto body = co_await answer->read_all(64 * 1024 * 1024);
  if (!body) co_return std::unexpected(body.error());
  const int status = answer->status();
  auto headers = answer->headers();
  co_return platform::http::Response::canned(status, std::move(headers), body->substr(0, body->size() / 2));
}

// Counts the pass's REPORTs, and can cut their answers.
struct Counted {
  std::shared_ptr<std::atomic<int>> reports = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> cut = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> fail_puts = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<brimlet::testing::DavMemberReads> reads = std::make_shared<brimlet::testing::DavMemberReads>();
  // Each pass runs on the test's own thread, one request at a time.
  std::shared_ptr<std::vector<std::string>> put_bodies = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<brimlet::testing::Lines> propfinds = std::make_shared<brimlet::testing::Lines>();
  // Every request the pass sends: method, depth and path.
  std::shared_ptr<brimlet::testing::Lines> requests = std::make_shared<brimlet::testing::Lines>();
  std::shared_ptr<const caldav::client::DavConnection> wrap(std::shared_ptr<const caldav::client::DavConnection> inner) const {
    auto out = std::make_shared<caldav::client::DavConnection>(*inner);
    out->send = std::bind_front(&counted_send, inner, reports, cut, fail_puts, reads, put_bodies, propfinds, requests);
    return out;
  }
};

class CalendarSyncPass : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("BRIMLET_PEERS_DIR");
    if (dir == nullptr) return;
    auto env = brimlet::testing::read_env_file(std::string(dir) + "/dav.env");
    if (env.empty()) return;
    setenv("SSL_CERT_FILE", env.at("TLS_CA").c_str(), 1);
    // The passes here run in this process, no command in sight: their first tokens follow them a moment later.
    setenv("BRIMLET_DAV_FIRST_TOKEN_IDLE_MS", "200", 0);
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    users_file = new std::string(std::string(dir) + "/dav/users");
    base = new std::string(env.at("DAV_URL"));
    port = new std::string(env.at("DAV_PORT"));
  }

  void SetUp() override {
    if (base == nullptr) GTEST_SKIP() << "no DAV peer (run under the mail_peers fixture)";
    account::credential::testing::reset_key_for_tests(std::string("calendar-sync-machine"));
    caldav::client::testing::forget_dav_base_urls();
    // Each test has a collection prefix of its own on the shared server.
    // A server user of each test's own, so that its collections start empty; the server reads its user file at
    // every login and writes the user's segment percent-encoded in every href.
    static int serial = 0;
    const std::string local = "calsync-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    user = local + "@example.test";
    std::ofstream(*users_file, std::ios::app) << user << ":" << kPassword << "\n";
    prefix = "/" + local + "%40example.test/";
    pool = test::migrated_pool(dir.path());
    test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, "
                                 "created_at, updated_at) VALUES ('acc', '") + user + "', 'C', 'imap', 'password', 1, "
                                 "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(run(account::credential::store_password_db(pool, "acc", "imap", kPassword)));
    test::exec(pool, std::string("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) "
                                 "VALUES ('c', '") + user + "', 1, 1, '{\"AppCalDAVConfiguration\":{\"ServerAddress\":"
                                 "\"127.0.0.1\",\"ServerPort\":" + *port + "}}', 't')");
    test::exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('meta', 'settings_bootstrapped', "
                     "'true', 't')");
    auto transport = std::make_shared<caldav::client::DavTransport>();
    transport->requests = counted.wrap(caldav::client::http_client());
    transport->discovery = [c = counted] { return c.wrap(caldav::client::create_http_service()); };
    set_transport_for_tests(transport);
  }
  void TearDown() override {
    set_transport_for_tests(nullptr);
    account::credential::testing::clear_cache_for_tests();
  }

  template <typename T>
  static T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_executor(), std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  void mkcalendar(const std::string& name, const std::string& components) {
    platform::http::Request request;
    request.method = "MKCALENDAR";
    request.url = *base + prefix + name + "/";
    request.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
    request.body = R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop><d:displayname>)" +
                   name + "</d:displayname><c:supported-calendar-component-set>" + components +
                   "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>";
    request = caldav::client::apply_auth(std::move(request), user, caldav::client::BasicAuth{kPassword});
    auto status = run([](platform::http::Request r) -> asio::awaitable<std::string> {
      auto sent = co_await caldav::client::http_client()->send(std::move(r));
      co_return sent ? std::to_string(sent->status()) : sent.error().text;
    }(std::move(request)));
    ASSERT_EQ(status, "201") << name;
  }
  void put(const std::string& calendar, const std::string& file, const std::string& text) {
    const auto url = *base + prefix + calendar + "/" + file;
    auto etag = run(web().head_etag(url));
    auto done = etag && *etag ? run(web().put_update(url, text, kIcs, **etag)) : run(web().put_create(url, text, kIcs));
    ASSERT_TRUE(done) << done.error();
  }
  CalendarSyncSummary pass(OptApp app = std::nullopt, PushScanMode mode = PushScanMode::Scheduled) {
    auto summary = run(sync_all(pool, "acc", std::move(app), brimlet::sync::locks::account_cancel_token("acc"), mode));
    EXPECT_TRUE(summary) << summary.error();
    // A pull that ended without a token asks for it beside the pass: its requests belong to this pass.
    EXPECT_TRUE(testing_support::poll_until([] { return caldav::first_tokens::running() == 0; }))
        << "a first-token step never ended";
    return summary ? *summary : CalendarSyncSummary{};
  }
  std::string calendar_of(const std::string& name) {
    return q("SELECT id FROM calendars WHERE account_id = 'acc' AND name = '" + name + "'");
  }
  std::string targets() {
    return q("SELECT value FROM settings WHERE scope = 'calendar' AND key = 'calendarSyncTargets'");
  }

  static inline std::string* base = nullptr;
  static inline std::string* port = nullptr;
  static inline std::string* users_file = nullptr;
  std::string user, prefix;
  Counted counted;
  test::TempDir dir;
  db::pool::PoolHandle pool;
  caldav::client::SimpleWebDav web() const { return {user, caldav::client::BasicAuth{kPassword}}; }
};

TEST_F(CalendarSyncPass, CollectionsArriveUnsyncedUntilTheDefaultOrTheTargetsAskForThem) {
  mkcalendar("work", R"(<c:comp name="VEVENT"/>)");
  put("work", "series.ics",
      vcal(vevent("series", "Standup", "20250110T090000Z", "RRULE:FREQ=DAILY;COUNT=5\r\n") +
           vevent("series", "Standup moved", "20250111T100000Z", "RECURRENCE-ID:20250111T090000Z\r\n") +
           vevent("series", "Standup late", "20250112T110000Z", "RECURRENCE-ID:20250112T090000Z\r\n")));
  put("work", "single.ics", vcal(vevent("single", "Review", "20250115T130000Z")));

  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  put("Default", "lunch.ics", vcal(vevent("lunch", "Lunch", "20250116T120000Z")));

  // The first discovery lists the collections and stores their rows; nothing is pulled. The default it found new
  // is switched on and joins the targets; the other collection stays off.
  auto found = run(discover_calendars_only(pool, "acc"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->calendars, 2u);
  EXPECT_TRUE(found->targets_changed);
  const auto work = calendar_of("work");
  const auto def = calendar_of("Default");
  ASSERT_FALSE(work.empty());
  ASSERT_FALSE(def.empty());
  EXPECT_EQ(q("SELECT is_sync || ' ' || calendar_type || ' ' || url FROM calendars WHERE id = '" + work + "'"),
            "0 event " + prefix + "work/");
  EXPECT_EQ(q("SELECT is_default || is_sync FROM calendars WHERE id = '" + def + "'"), "11");
  EXPECT_EQ(*counted.reports, 0);
  EXPECT_EQ(targets(), "[\"" + prefix + "Default/\"]");

  // A pass pulls the default and nothing of the unsynced collection; the empty todo target list is written once.
  // The default is read whole by one REPORT, and its token asked for beside the pass by another.
  auto first = pass();
  EXPECT_EQ(first.events, 1);
  EXPECT_TRUE(first.targets_changed);
  EXPECT_EQ(*counted.reports, 2);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + work + "'"), "0");
  EXPECT_EQ(q("SELECT summary FROM events WHERE calendar_id = '" + def + "'"), "Lunch");
  EXPECT_EQ(targets(), "[\"" + prefix + "Default/\"]");

  // Listing the work collection in the targets syncs it: the master and its two exceptions are three rows.
  test::exec(pool, "UPDATE settings SET value = '[\"" + prefix + "Default/\",\"" + prefix + "work\"]' WHERE key = "
                   "'calendarSyncTargets'");
  const int before = *counted.reports;
  auto third = pass();
  EXPECT_EQ(third.events, 4);
  EXPECT_FALSE(third.targets_changed);
  // The work collection is read whole (and its token asked for); the default, unchanged since its first pull, costs
  // its version alone.
  EXPECT_EQ(*counted.reports - before, 2);
  EXPECT_EQ(q("SELECT group_concat(summary || '@' || COALESCE(recurrence_id, '-'), ' | ') FROM (SELECT * FROM events "
              "WHERE calendar_id = '" + work + "' ORDER BY uid, recurrence_id)"),
            "Standup@- | Standup moved@2025-01-11T09:00:00Z | Standup late@2025-01-12T09:00:00Z | Review@-");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events e JOIN events m ON m.id = e.original_event_id WHERE e.uid = 'series'"), "2");
  EXPECT_NE(q("SELECT COUNT(*) FROM instances"), "0");

  // Nothing changed on the server: each collection answers its version, and no member is listed or read.
  counted.reads->take();
  auto fourth = pass();
  EXPECT_EQ(fourth.events, 0);
  EXPECT_EQ(fourth.calendars, 2u);
  EXPECT_EQ(counted.reads->take(), std::vector<std::string>{});

  // Server edits, deletions and additions arrive with the next pass.
  put("work", "single.ics", vcal(vevent("single", "Review (room 2)", "20250115T130000Z", "SEQUENCE:1\r\n")));
  auto gone = run(web().delete_force(*base + prefix + "work/series.ics"));
  ASSERT_TRUE(gone) << gone.error();
  put("work", "added.ics", vcal(vevent("added", "Planning", "20250120T090000Z")));
  auto fifth = pass();
  EXPECT_EQ(fifth.events, 2);
  EXPECT_EQ(q("SELECT group_concat(uid || '=' || summary, ' ') FROM (SELECT * FROM events WHERE calendar_id = '" + work +
              "' ORDER BY uid)"),
            "added=Planning single=Review (room 2)");
}

// A pass lists the calendar home once, without the collections' versions (some servers hash every member of every
// collection of the home for them), and asks a synced collection alone for its version. The first pull stores the
// version it read under: a pass with nothing new sends the home's listing and that one check, and nothing else (no
// entry point, principal or home set: the homes found before serve).
TEST_F(CalendarSyncPass, APassListsTheHomeOnce) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  mkcalendar("work", R"(<c:comp name="VEVENT"/>)");
  put("Default", "lunch.ics", vcal(vevent("lunch", "Lunch", "20250116T120000Z")));
  counted.propfinds->take();
  auto first = pass();
  EXPECT_EQ(first.events, 1);
  // The unsynced work collection is listed, not counted.
  EXPECT_EQ(first.calendars, 1u);
  const auto sent = counted.propfinds->take();
  // The connection's own probes and the principal's reads are Depth 0 on the server's entry points.
  const auto count = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_EQ(count(sent, "depth 1 " + prefix), 1) << ::testing::PrintToString(sent);
  EXPECT_EQ(count(sent, "depth 0 " + prefix + "Default/"), 1) << ::testing::PrintToString(sent);
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const std::string& line) {
              return line.find(prefix + "work/") != std::string::npos;
            }), 0) << ::testing::PrintToString(sent);
  EXPECT_NE(q("SELECT COALESCE(ctag, '') FROM calendars WHERE id = '" + calendar_of("Default") + "'"), "");
  const std::vector<std::string> checks{"PROPFIND 1 " + prefix, "PROPFIND 0 " + prefix + "Default/"};
  for (int round = 0; round < 2; ++round) {
    counted.requests->take();
    const auto unchanged = pass();
    EXPECT_EQ(unchanged.events, 0);
    EXPECT_EQ(counted.requests->take(), checks) << "round " << round;
  }
  // A change is read at the next pass, and after it the pass is the checks alone again.
  put("Default", "tea.ics", vcal(vevent("tea", "Tea", "20250117T150000Z")));
  EXPECT_EQ(pass().events, 1);
  counted.requests->take();
  pass();
  EXPECT_EQ(counted.requests->take(), checks);
}

// An empty collection has no history a server must build: its first pull takes the token at once, and what
// arrives later is read since it.
TEST_F(CalendarSyncPass, AnEmptyCollectionTakesItsTokenAtItsFirstPull) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  counted.reads->take();
  pass();
  EXPECT_EQ(counted.reads->take(), (std::vector<std::string>{"calendar-query VEVENT", "sync-collection"}));
  EXPECT_NE(q("SELECT COALESCE(dav_sync_token, '') FROM calendars WHERE id = '" + calendar_of("Default") +
              "' AND dav_sync_token_ctag = ctag"), "<none>");
  put("Default", "lunch.ics", vcal(vevent("lunch", "Lunch", "20250116T120000Z")));
  EXPECT_EQ(pass().events, 1);
  EXPECT_EQ(counted.reads->take(), (std::vector<std::string>{"sync-collection since", "multiget lunch.ics"}));
  EXPECT_EQ(q("SELECT summary FROM events WHERE calendar_id = '" + calendar_of("Default") + "'"), "Lunch");
}

TEST_F(CalendarSyncPass, AReportCutMidBodyDeletesNothingAndHoldsTheVersion) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  put("Default", "a.ics", vcal(vevent("a", "First", "20250110T090000Z")));
  put("Default", "b.ics", vcal(vevent("b", "Second", "20250111T090000Z",
                                      "ATTACH;FMTTYPE=text/plain;FILENAME=b.txt;MANAGED-ID=m1:/att/b.txt\r\n")));
  pass();
  const auto def = calendar_of("Default");
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + def + "'"), "2");
  // A server path of an attachment is stored under the account's server.
  EXPECT_EQ(q("SELECT url || ' ' || filename || ' ' || managed_id FROM event_attachments"),
            *base + "/att/b.txt b.txt m1");
  const auto version_sql =
      "SELECT ctag || ' ' || COALESCE(dav_sync_token, '-') FROM calendars WHERE id = '" + def + "'";
  const auto version = q(version_sql);
  ASSERT_NE(version, "");

  auto gone = run(web().delete_force(*base + prefix + "Default/a.ics"));
  ASSERT_TRUE(gone) << gone.error();
  *counted.cut = true;
  // A pass that could not read the collection says so, instead of a success with nothing in it.
  auto cut = run(sync_all(pool, "acc", std::nullopt, brimlet::sync::locks::account_cancel_token("acc"),
                          PushScanMode::Scheduled));
  ASSERT_FALSE(cut) << "a pass whose REPORT was cut answered success";
  EXPECT_TRUE(cut.error().text.starts_with("error.network.caldav_partial_sync_failed: 1 ")) << cut.error();
  EXPECT_EQ(q("SELECT group_concat(uid, ',') FROM (SELECT uid FROM events WHERE calendar_id = '" + def + "' ORDER BY uid)"),
            "a,b");
  EXPECT_EQ(q(version_sql), version);

  // The whole answer comes through again: the collection converges.
  *counted.cut = false;
  pass();
  EXPECT_EQ(q("SELECT group_concat(uid, ',') FROM events WHERE calendar_id = '" + def + "'"), "b");
  EXPECT_NE(q(version_sql), version);
}

// A local edit saved the way the event commands save one: dirty, its ETag moved aside.
void edit_locally(const db::pool::PoolHandle& pool, const std::string& calendar_id, const std::string& uid,
                  const std::string& summary, const std::string& text) {
  auto row = rt::block_on(rt::process_executor(), [](db::pool::PoolHandle p, std::string cal, std::string u,
                                                     std::string title, std::string ical)
                                                      -> asio::awaitable<std::expected<std::string, std::string>> {
    auto conn = co_await p->acquire();
    auto url = db::query_texts(conn->get(), "SELECT url FROM events WHERE calendar_id = ? AND uid = ?", cal, u);
    storage::EventValues v;
    v.calendar_id = cal;
    v.account_id = "acc";
    v.uid = u;
    v.dtstart = "2025-01-10T09:00:00Z";
    v.dtend = "2025-01-10T10:00:00Z";
    v.summary = title;
    v.url = url && !url->empty() ? std::optional(url->front()) : std::nullopt;
    v.ical_data = ical;
    v.dirty = true;
    auto saved = co_await storage::save_event(p, std::move(v));
    co_return saved;
  }(pool, calendar_id, uid, summary, text));
  ASSERT_TRUE(row) << row.error();
}

// What the server holds of the Default calendar after `change_on_server`, as the store must hold it.
constexpr const char* kChangedEvents =
    "a=Alpha b=Beta (moved) d=Delta e=Echo s=Series@- s=Series moved@2025-01-11T09:00:00Z";
constexpr const char* kChangedTodos = "t=Task (done)";

class ChangedMembers : public CalendarSyncPass {
 protected:
  void seed() {
    mkcalendar("Default", R"(<c:comp name="VEVENT"/><c:comp name="VTODO"/>)");
    for (const auto* uid : {"a", "b", "c", "d"}) {
      const std::string name = std::string(uid) == "a" ? "Alpha" : std::string(uid) == "b" ? "Beta"
                               : std::string(uid) == "c" ? "Charlie" : "Delta";
      put("Default", std::string(uid) + ".ics", vcal(vevent(uid, name, "20250110T090000Z")));
    }
    put("Default", "s.ics", vcal(vevent("s", "Series", "20250110T090000Z", "RRULE:FREQ=DAILY;COUNT=3\r\n") +
                                 vevent("s", "Series moved", "20250111T100000Z", "RECURRENCE-ID:20250111T090000Z\r\n")));
    put("Default", "t.ics", vcal(vtodo("t", "Task")));
  }
  // One edit, one deletion and one addition of events, and an edited todo.
  void change_on_server() {
    put("Default", "b.ics", vcal(vevent("b", "Beta (moved)", "20250112T090000Z", "SEQUENCE:1\r\n")));
    auto gone = run(web().delete_force(*base + prefix + "Default/c.ics"));
    ASSERT_TRUE(gone) << gone.error();
    put("Default", "e.ics", vcal(vevent("e", "Echo", "20250113T090000Z")));
    put("Default", "t.ics", vcal(vtodo("t", "Task (done)", "STATUS:COMPLETED\r\n")));
  }
  std::string stored_events() {
    return q("SELECT group_concat(uid || '=' || summary || CASE WHEN uid = 's' THEN '@' || COALESCE(recurrence_id, '-') "
             "ELSE '' END, ' ') FROM (SELECT * FROM events WHERE calendar_id = '" + calendar_of("Default") +
             "' AND deleted = 0 ORDER BY uid, recurrence_id)");
  }
  std::string stored_todos() {
    return q("SELECT group_concat(uid || '=' || summary, ' ') FROM (SELECT * FROM todos WHERE calendar_id = '" +
             calendar_of("Default") + "' ORDER BY uid)");
  }
  brimlet::testing::DavMemberReads& reads() { return *counted.reads; }
};

struct ChangeCase {
  const char* name;
  bool refuse_sync, refuse_listing;
  std::vector<std::string> reads;  // of the pass after the server's changes
  std::int64_t events, todos;      // rows that pass wrote
  bool token;                      // that pass left a token for the next
};

void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.name; }

class ServerListings : public ChangedMembers, public ::testing::WithParamInterface<ChangeCase> {};

// The pass after server edits reads what changed, however the server lists its members, and the store ends as a
// whole read leaves it: the same rows, the same deletion, an untouched series kept whole. The first pull reads whole
// and takes no token; the step beside it asks for one (the sync report alone), and the next pass reads what changed
// since it, or lists the members by their ETags where the server keeps no tokens.
TEST_P(ServerListings, ServerChangesAreReadByMultigetWhateverListingTheServerOffers) {
  const auto& c = GetParam();
  seed();
  reads().refuse_sync = c.refuse_sync;
  reads().refuse_listing = c.refuse_listing;
  const auto first = pass();
  EXPECT_EQ(first.events, 6);
  EXPECT_EQ(first.todos, 1);
  EXPECT_EQ(reads().take(),
            (std::vector<std::string>{"calendar-query VEVENT", "calendar-query VTODO", "sync-collection"}));

  change_on_server();
  const auto second = pass();
  EXPECT_EQ(reads().take(), c.reads);
  EXPECT_EQ(second.events, c.events);
  EXPECT_EQ(second.todos, c.todos);
  EXPECT_EQ(stored_events(), kChangedEvents);
  EXPECT_EQ(stored_todos(), kChangedTodos);
  EXPECT_EQ(q("SELECT COUNT(*) FROM calendars WHERE id = '" + calendar_of("Default") +
              "' AND dav_sync_token IS NOT NULL AND dav_sync_token_ctag = ctag"),
            c.token ? "1" : "0");

  // Nothing changed: the version answers alone, token or not.
  pass();
  EXPECT_EQ(reads().take(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Radicale, ServerListings,
    ::testing::Values(
        ChangeCase{"SyncReport", false, false, {"sync-collection since", "multiget b.ics e.ics t.ics"}, 2, 1, true},
        ChangeCase{"NoSyncReportQueryEtags", true, false, {"calendar-query members", "multiget b.ics e.ics t.ics"}, 2, 1,
                   false},
        ChangeCase{"NoListingWholeCollection", true, true,
                   {"calendar-query members", "propfind members", "sync-collection", "calendar-query VEVENT",
                    "calendar-query VTODO"},
                   6, 1,
                   false}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(ChangedMembers, TheNextChangeIsReadSinceTheTokenTheLastPassLeft) {
  seed();
  pass();
  change_on_server();
  pass();
  reads().take();
  put("Default", "a.ics", vcal(vevent("a", "Alpha again", "20250110T090000Z", "SEQUENCE:1\r\n")));
  auto gone = run(web().delete_force(*base + prefix + "Default/s.ics"));
  ASSERT_TRUE(gone) << gone.error();
  auto third = pass();
  EXPECT_EQ(reads().take(), (std::vector<std::string>{"sync-collection since", "multiget a.ics"}));
  EXPECT_EQ(third.events, 1);
  EXPECT_EQ(stored_events(), "a=Alpha again b=Beta (moved) d=Delta e=Echo");
}

// The token lives in the calendar's row: a process that starts over on the same store asks only for the changes.
// A token the server no longer knows is dropped; the pass lists every member, compares their ETags, converges, and
// the token that listing left serves the next pass.
TEST_F(ChangedMembers, TheTokenOutlivesARestartAndOneTheServerForgotFallsBackToTheEtags) {
  seed();
  pass();
  // The step beside the first pass brings the token, and the listing since it the next one.
  put("Default", "d.ics", vcal(vevent("d", "Delta", "20250110T090000Z", "SEQUENCE:1\r\n")));
  pass();
  EXPECT_EQ(reads().take(), (std::vector<std::string>{"calendar-query VEVENT", "calendar-query VTODO",
                                                       "sync-collection", "sync-collection since", "multiget d.ics"}));
  const auto def = calendar_of("Default");
  const std::string token_sql = "SELECT dav_sync_token FROM calendars WHERE id = '" + def + "' AND dav_sync_token_ctag = ctag";
  const auto first_token = q(token_sql);
  ASSERT_FALSE(first_token.empty()) << "the pull left no token beside its ctag";

  // A restart: a new pool on the same store, nothing of the first one left in the process.
  pool->close();
  account::credential::testing::clear_cache_for_tests();
  caldav::client::testing::forget_dav_base_urls();
  pool = test::migrated_pool(dir.path());
  change_on_server();
  reads().take();
  const auto after_restart = pass();
  EXPECT_EQ(reads().take(), (std::vector<std::string>{"sync-collection since", "multiget b.ics e.ics t.ics"}));
  EXPECT_EQ(after_restart.events, 2);
  EXPECT_EQ(stored_events(), kChangedEvents);
  const auto second_token = q(token_sql);
  EXPECT_NE(second_token, first_token);

  // The server forgot its tokens: the refusal is followed by a listing of the members' ETags, the store converges all
  // the same, and a fresh token is asked for beside the pass.
  reads().refuse_token = true;
  put("Default", "a.ics", vcal(vevent("a", "Alpha again", "20250110T090000Z", "SEQUENCE:1\r\n")));
  const auto refused = pass();
  EXPECT_EQ(reads().take(), (std::vector<std::string>{"sync-collection since", "calendar-query members", "multiget a.ics",
                                                       "sync-collection"}));
  EXPECT_EQ(refused.events, 1);
  EXPECT_EQ(stored_events(), "a=Alpha again b=Beta (moved) d=Delta e=Echo s=Series@- s=Series moved@2025-01-11T09:00:00Z");
  const auto fresh_token = q(token_sql);
  EXPECT_FALSE(fresh_token.empty());
  EXPECT_NE(fresh_token, second_token) << "the refused token was kept";

  reads().refuse_token = false;
  put("Default", "d.ics", vcal(vevent("d", "Delta again", "20250110T090000Z", "SEQUENCE:1\r\n")));
  pass();
  EXPECT_EQ(reads().take(), (std::vector<std::string>{"sync-collection since", "multiget d.ics"}));
}

// No pass waits while the server builds a collection's change history, a sync the user asks for or one of the
// schedule: a changed collection without a token (here the server forgot the one stored) is listed by its members'
// ETags, and the token is asked for beside the pass once its pull ended; the next change is read since it.
TEST_F(ChangedMembers, APassWithoutATokenListsTheEtagsAndTheTokenIsTakenBesideIt) {
  seed();
  pass();
  const std::string token_sql = "SELECT COUNT(*) FROM calendars WHERE id = '" + calendar_of("Default") +
                                "' AND dav_sync_token IS NOT NULL AND dav_sync_token_ctag = ctag";
  for (const auto mode : {PushScanMode::Manual, PushScanMode::Scheduled}) {
    SCOPED_TRACE(mode == PushScanMode::Manual ? "user's sync" : "scheduled pass");
    reads().take();
    reads().refuse_token = true;
    put("Default", "a.ics", vcal(vevent("a", mode == PushScanMode::Manual ? "Alpha mine" : "Alpha timed",
                                        "20250110T090000Z", "SEQUENCE:1\r\n")));
    const auto listed = pass(std::nullopt, mode);
    EXPECT_EQ(reads().take(), (std::vector<std::string>{"sync-collection since", "calendar-query members", "multiget a.ics",
                                                         "sync-collection"}));
    EXPECT_EQ(listed.events, 1);
    EXPECT_EQ(q(token_sql), "1");
    reads().refuse_token = false;
    put("Default", "d.ics", vcal(vevent("d", mode == PushScanMode::Manual ? "Delta mine" : "Delta timed",
                                        "20250110T090000Z", "SEQUENCE:2\r\n")));
    pass(std::nullopt, mode);
    EXPECT_EQ(reads().take(), (std::vector<std::string>{"sync-collection since", "multiget d.ics"}));
  }
  EXPECT_EQ(q("SELECT group_concat(summary, ' ') FROM (SELECT summary FROM events WHERE uid IN ('a', 'd') ORDER BY uid)"),
            "Alpha timed Delta timed");
}

TEST_F(ChangedMembers, AnUnsentLocalEditIsOfferedTheServerCopyAsAWholeReadWould) {
  seed();
  pass();
  const auto def = calendar_of("Default");
  // The edit of "d" is refused by the server (its PUTs fail): its resource is read by every pull until it converges.
  *counted.fail_puts = true;
  edit_locally(pool, def, "d", "Delta edited here", vcal(vevent("d", "Delta edited here", "20250110T090000Z")));
  put("Default", "a.ics", vcal(vevent("a", "Alpha again", "20250110T090000Z", "SEQUENCE:1\r\n")));
  reads().take();
  pass();
  EXPECT_EQ(reads().take(), (std::vector<std::string>{"sync-collection since", "multiget a.ics d.ics"}));
  EXPECT_EQ(q("SELECT summary || ':' || dirty FROM events WHERE uid = 'd'"), "Delta edited here:1");
  *counted.fail_puts = false;
}


TEST_F(CalendarSyncPass, ALocalEditIsRepushedAndARefusedOneGivesWayToTheServerCopy) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  put("Default", "mine.ics", vcal(vevent("mine", "Mine", "20250110T090000Z")));
  put("Default", "theirs.ics", vcal(vevent("theirs", "Theirs", "20250110T090000Z")));
  pass();
  const auto def = calendar_of("Default");
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + def + "' AND etag IS NOT NULL"), "2");

  // The edit of "mine" reaches the server; the server changed "theirs" meanwhile, so its edit is refused.
  edit_locally(pool, def, "mine", "Mine edited", vcal(vevent("mine", "Mine edited", "20250110T090000Z")));
  put("Default", "theirs.ics", vcal(vevent("theirs", "Theirs from the server", "20250110T090000Z", "SEQUENCE:1\r\n")));
  edit_locally(pool, def, "theirs", "Theirs edited here", vcal(vevent("theirs", "Theirs edited here", "20250110T090000Z")));
  auto app = platform::AppHandle::create();
  std::vector<std::string> events;
  app.observe_deliveries([&events](const platform::EventDelivery& d) {
    if (d.event == "db:calendar_sync_failed") events.push_back(d.payload->dump());
  });
  ASSERT_TRUE(app.create_window("main"));
  pass(app);

  auto mine = run(web().get_with_etag(*base + prefix + "Default/mine.ics"));
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_NE(mine->body.find("SUMMARY:Mine edited"), std::string::npos) << mine->body;
  auto theirs = run(web().get_with_etag(*base + prefix + "Default/theirs.ics"));
  ASSERT_TRUE(theirs) << theirs.error();
  EXPECT_NE(theirs->body.find("SUMMARY:Theirs from the server"), std::string::npos) << theirs->body;
  // The same pass pulled the server's copy of the refused edit; the pushed one converged.
  EXPECT_EQ(q("SELECT group_concat(uid || '=' || summary || ':' || dirty, ' ') FROM (SELECT * FROM events WHERE "
              "calendar_id = '" + def + "' ORDER BY uid)"),
            "mine=Mine edited:0 theirs=Theirs from the server:0");
  ASSERT_EQ(events.size(), 1u);
  const auto id = q("SELECT id FROM events WHERE uid = 'theirs'");
  EXPECT_EQ(events[0].substr(0, events[0].find("\"message\"")),
            "{\"resource_id\":\"" + id + "\",\"kind\":\"event\",\"op\":\"update\",\"status\":412,");
}

// An edit stored by an earlier build, whose text names a zone it does not define, is sent with that zone's
// VTIMEZONE. The request itself is read: this server would make up a block of its own for what it stores.
TEST_F(CalendarSyncPass, AnEditStoredWithoutItsZoneIsRepushedWithIt) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  put("Default", "mine.ics", vcal(vevent("mine", "Mine", "20250110T090000Z")));
  pass();
  const auto def = calendar_of("Default");
  const std::string zoned = vcal("BEGIN:VEVENT\r\nUID:mine\r\nDTSTAMP:20250101T000000Z\r\n"
                                 "DTSTART;TZID=Asia/Seoul:20250110T180000\r\nDTEND;TZID=Asia/Seoul:20250110T190000\r\n"
                                 "SUMMARY:Mine in Seoul\r\nEND:VEVENT\r\n");
  edit_locally(pool, def, "mine", "Mine in Seoul", zoned);
  counted.put_bodies->clear();
  pass();
  ASSERT_EQ(counted.put_bodies->size(), 1u);
  const std::string& sent = counted.put_bodies->front();
  EXPECT_NE(sent.find("BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\n"), std::string::npos) << sent;
  EXPECT_EQ(brimlet::testing::ical_strict_faults(sent), "") << sent;
  EXPECT_EQ(q("SELECT summary || ':' || dirty FROM events WHERE uid = 'mine'"), "Mine in Seoul:0");
}

TEST_F(CalendarSyncPass, AnEditTheServerKeepsRefusingIsQuarantinedUntilTheUserSyncs) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  put("Default", "e.ics", vcal(vevent("e", "Before", "20250110T090000Z")));
  pass();
  const auto def = calendar_of("Default");
  edit_locally(pool, def, "e", "After", vcal(vevent("e", "After", "20250110T090000Z")));
  auto app = platform::AppHandle::create();
  std::vector<std::string> quarantined;
  app.observe_deliveries([&quarantined](const platform::EventDelivery& d) {
    if (d.event == "db:sync_quarantined") quarantined.push_back(d.payload->dump());
  });
  ASSERT_TRUE(app.create_window("main"));
  // Seven answered failures are behind it; the back-off has run out.
  const auto due = [&] { test::exec(pool, "UPDATE events SET last_push_at = '2020-01-01T00:00:00Z' WHERE uid = 'e'"); };
  test::exec(pool, "UPDATE events SET push_attempts = 7, push_status = 'failed_transient' WHERE uid = 'e'");
  due();
  *counted.fail_puts = true;
  pass(app);
  EXPECT_EQ(q("SELECT push_attempts || ' ' || push_status FROM events WHERE uid = 'e'"), "8 failed_transient");
  EXPECT_TRUE(quarantined.empty());
  due();
  pass(app);
  due();
  pass(app);
  EXPECT_EQ(quarantined, (std::vector<std::string>{R"({"account_id":"acc","domain":"calendar","count":1})",
                                                   R"({"account_id":"acc","domain":"calendar","count":1})"}));
  EXPECT_EQ(q("SELECT push_attempts FROM events WHERE uid = 'e'"), "8");

  // A sync the user asked for tries it anyway.
  *counted.fail_puts = false;
  pass(app, PushScanMode::Manual);
  EXPECT_EQ(quarantined.size(), 2u);
  auto stored = run(web().get_with_etag(*base + prefix + "Default/e.ics"));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_NE(stored->body.find("SUMMARY:After"), std::string::npos) << stored->body;
}

TEST_F(CalendarSyncPass, ALocalDeleteReachesTheServerAndARefusedOneBringsTheEventBack) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  put("Default", "gone.ics", vcal(vevent("gone", "Gone", "20250110T090000Z")));
  put("Default", "kept.ics", vcal(vevent("kept", "Kept", "20250110T090000Z")));
  pass();
  const auto def = calendar_of("Default");
  // Both are deleted here; the server changed "kept" first, so its DELETE no longer matches.
  put("Default", "kept.ics", vcal(vevent("kept", "Kept and changed", "20250110T090000Z", "SEQUENCE:1\r\n")));
  test::exec(pool, "UPDATE events SET deleted = 1, dirty = 1, updated_at = '2025-01-01T00:00:00+00:00' WHERE calendar_id = '" +
                       def + "'");
  auto app = platform::AppHandle::create();
  std::vector<std::string> events;
  app.observe_deliveries([&events](const platform::EventDelivery& d) {
    if (d.event == "db:calendar_sync_failed") events.push_back(d.payload->dump());
  });
  ASSERT_TRUE(app.create_window("main"));
  pass(app);

  auto gone = run(web().get_with_etag(*base + prefix + "Default/gone.ics"));
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_EQ(gone->status, 404);
  EXPECT_EQ(q("SELECT group_concat(uid || '=' || summary || ':' || deleted || dirty, ' ') FROM events WHERE calendar_id = '" +
              def + "'"),
            "kept=Kept and changed:00");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("\"kind\":\"event\",\"op\":\"delete\",\"status\":412"), std::string::npos) << events[0];
}

TEST_F(CalendarSyncPass, OneCalendarIsPulledAtOnceAndAVanishedOneIsReported) {
  mkcalendar("team", R"(<c:comp name="VEVENT"/>)");
  put("team", "t.ics", vcal(vevent("t", "Team", "20250110T090000Z")));
  ASSERT_TRUE(run(discover_calendars_only(pool, "acc")));
  const auto team = calendar_of("team");
  test::exec(pool, "UPDATE calendars SET is_sync = 1 WHERE id = '" + team + "'");
  auto pulled = run(sync_single_calendar(pool, team));
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(pulled->first, 1);
  EXPECT_EQ(q("SELECT summary FROM events WHERE calendar_id = '" + team + "'"), "Team");

  auto removed = run(web().delete_force(*base + prefix + "team/"));
  ASSERT_TRUE(removed) << removed.error();
  auto missing = run(sync_single_calendar(pool, team));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "error.calendar.not_found_on_server: calendar_id=" + team + " url=" + prefix + "team/");
  EXPECT_FALSE(run(sync_single_calendar(pool, "no-such-calendar")));
}

TEST_F(CalendarSyncPass, ACollectionThatVanishedTakesItsRowUnlessItHoldsUnsentEdits) {
  mkcalendar("keep", R"(<c:comp name="VEVENT"/>)");
  mkcalendar("drop", R"(<c:comp name="VEVENT"/>)");
  mkcalendar("edited", R"(<c:comp name="VEVENT"/>)");
  ASSERT_TRUE(run(discover_calendars_only(pool, "acc")));
  // Rows older than the five minutes in which a fresh calendar is spared.
  test::exec(pool, "UPDATE calendars SET created_at = '2024-01-01T00:00:00Z', is_default = (name = 'keep')");
  const auto edited = calendar_of("edited");
  test::exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, dtstart, dirty, created_at, updated_at) "
                   "VALUES ('local', '" + edited + "', 'acc', 'local-edit', '2025-01-01', 1, 't', 't')");
  for (const auto* name : {"drop", "edited"}) {
    auto removed = run(web().delete_force(*base + prefix + name + "/"));
    ASSERT_TRUE(removed) << removed.error();
  }
  auto summary = pass();
  EXPECT_EQ(q("SELECT group_concat(name, ',') FROM (SELECT name FROM calendars WHERE account_id = 'acc' AND url LIKE '" +
              prefix + "%' ORDER BY name)"),
            "edited,keep");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE id = 'local'"), "1");
  (void)summary;
}

// A default deleted on the server is no exception: the calendar and the task list go with the next pass, with their
// rows, and another collection of each kind becomes the default, switched on and pulled as a new account's would be.
TEST_F(CalendarSyncPass, ADefaultCalendarAndADefaultTaskListDeletedOnTheServerGoAtTheNextPass) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  mkcalendar("work", R"(<c:comp name="VEVENT"/>)");
  mkcalendar("default_tasks", R"(<c:comp name="VTODO"/>)");
  mkcalendar("chores", R"(<c:comp name="VTODO"/>)");
  put("Default", "lunch.ics", vcal(vevent("lunch", "Lunch", "20250116T120000Z")));
  put("work", "review.ics", vcal(vevent("review", "Review", "20250117T090000Z")));
  put("default_tasks", "pay.ics", vcal(vtodo("pay", "Pay rent")));
  put("chores", "sweep.ics", vcal(vtodo("sweep", "Sweep")));
  ASSERT_TRUE(run(discover_calendars_only(pool, "acc")));
  pass();
  const auto defaults = [&] {
    return q("SELECT group_concat(name || ':' || is_sync, ',') FROM (SELECT name, is_sync FROM calendars WHERE "
             "account_id = 'acc' AND is_default = 1 ORDER BY name)");
  };
  ASSERT_EQ(defaults(), "Default:1,default_tasks:1");
  EXPECT_EQ(q("SELECT group_concat(summary) FROM (SELECT summary FROM events UNION ALL SELECT summary FROM todos)"),
            "Lunch,Pay rent");
  // Rows older than the five minutes in which a fresh calendar is spared.
  test::exec(pool, "UPDATE calendars SET created_at = '2024-01-01T00:00:00Z'");
  test::exec(pool,
             "UPDATE calendars SET created_at = '2024-02-01T00:00:00Z' WHERE name IN ('Default', 'default_tasks')");
  for (const auto* name : {"Default", "default_tasks"}) {
    auto removed = run(web().delete_force(*base + prefix + name + "/"));
    ASSERT_TRUE(removed) << removed.error();
  }
  const auto after = pass();
  EXPECT_EQ(q("SELECT group_concat(name, ',') FROM (SELECT name FROM calendars WHERE account_id = 'acc' "
              "ORDER BY name)"),
            "chores,work");
  EXPECT_EQ(defaults(), "chores:1,work:1");
  EXPECT_EQ(after.calendars, 2u);
  EXPECT_EQ(q("SELECT group_concat(summary) FROM (SELECT summary FROM events UNION ALL SELECT summary FROM todos)"),
            "Review,Sweep");
  EXPECT_TRUE(after.targets_changed);
  EXPECT_NE(targets().find(prefix + "work/"), std::string::npos) << targets();
}

TEST_F(CalendarSyncPass, TodosArriveFollowTheServerAndALocalEditIsPushed) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/><c:comp name="VTODO"/>)");
  put("Default", "e.ics", vcal(vevent("e", "Meeting", "20250110T090000Z")));
  put("Default", "pay.ics", vcal(vtodo("pay", "Pay rent", "DUE;VALUE=DATE:20250201\r\nPRIORITY:1\r\nSTATUS:NEEDS-ACTION\r\n")));
  put("Default", "call.ics", vcal(vtodo("call", "Call back", "DUE:20250110T000000Z\r\n")));
  put("Default", "odd.ics", vcal(vtodo("odd", "Odd")));
  auto first = pass();
  EXPECT_EQ(first.events, 1);
  EXPECT_EQ(first.todos, 3);
  const auto def = calendar_of("Default");
  EXPECT_EQ(q("SELECT calendar_type FROM calendars WHERE id = '" + def + "'"), "mixed");
  EXPECT_EQ(q("SELECT group_concat(uid || '=' || summary || '|' || COALESCE(due, '-') || '|' || status || '|' || priority "
              "|| '|' || dirty || '|' || (etag IS NOT NULL) || '|' || url, ' ') FROM (SELECT * FROM todos WHERE "
              "calendar_id = '" + def + "' ORDER BY uid)"),
            "call=Call back|2025-01-10T00:00:00Z|needs-action|0|0|1|" + prefix + "Default/call.ics "
            "odd=Odd|-|needs-action|0|0|1|" + prefix + "Default/odd.ics "
            "pay=Pay rent|2025-02-01|needs-action|1|0|1|" + prefix + "Default/pay.ics");

  // Server edits and deletions of todos arrive next pass; after it an unchanged collection answers its version alone.
  put("Default", "pay.ics", vcal(vtodo("pay", "Pay rent (done)", "STATUS:COMPLETED\r\nCOMPLETED:20250105T100000Z\r\n")));
  auto gone = run(web().delete_force(*base + prefix + "Default/call.ics"));
  ASSERT_TRUE(gone) << gone.error();
  auto second = pass();
  EXPECT_EQ(second.todos, 1);  // only the edited one is read again
  EXPECT_EQ(q("SELECT group_concat(uid || '=' || summary || '|' || status || '|' || COALESCE(completed, '-'), ' ') FROM "
              "(SELECT * FROM todos WHERE calendar_id = '" + def + "' ORDER BY uid)"),
            "odd=Odd|needs-action|- pay=Pay rent (done)|completed|2025-01-05T10:00:00Z");
  counted.reads->take();
  pass();
  EXPECT_EQ(counted.reads->take(), std::vector<std::string>{});

  // A local edit reaches the server, and the pass after it finds the row converged.
  auto saved = run([](db::pool::PoolHandle p, std::string cal, std::string url,
                      std::string text) -> asio::awaitable<std::expected<std::string, std::string>> {
    storage::TodoValues t;
    t.calendar_id = cal;
    t.account_id = "acc";
    t.uid = "odd";
    t.url = url;
    t.summary = "Odd, edited here";
    t.ical_data = text;
    t.dirty = true;
    auto id = co_await storage::save_todo(p, std::move(t));
    co_return id;
  }(pool, def, prefix + "Default/odd.ics", vcal(vtodo("odd", "Odd\\, edited here"))));
  ASSERT_TRUE(saved) << saved.error();
  pass();
  auto odd = run(web().get_with_etag(*base + prefix + "Default/odd.ics"));
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_NE(odd->body.find("SUMMARY:Odd\\, edited here"), std::string::npos) << odd->body;
  pass();
  EXPECT_EQ(q("SELECT summary || '|' || dirty FROM todos WHERE uid = 'odd'"), "Odd, edited here|0");
}

TEST_F(CalendarSyncPass, ATaskListsTodosArriveAndTheRepairBringsBackWhatAnEarlierBuildSkipped) {
  mkcalendar("Default", R"(<c:comp name="VEVENT"/>)");
  mkcalendar("tasks", R"(<c:comp name="VTODO"/>)");
  put("tasks", "a.ics", vcal(vtodo("a", "First task")));
  put("tasks", "b.ics", vcal(vtodo("b", "Second task")));
  // The new account's only task list is synced from the start, as its default calendar is.
  auto first = pass();
  EXPECT_EQ(first.todos, 2);
  EXPECT_EQ(q("SELECT calendar_type || ' ' || is_sync FROM calendars WHERE id = '" + calendar_of("tasks") + "'"),
            "todo 1");
  pass();  // lists the members and stores the version with the token

  // An earlier build stored the ctag without the todos: the collection looked settled and nothing came.
  test::exec(pool, "DELETE FROM todos");
  pass();
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos"), "0");
  // The start-up migration forgets the ctags of task lists and mixed collections once; event calendars keep theirs.
  const auto def_ctag = q("SELECT ctag FROM calendars WHERE id = '" + calendar_of("Default") + "'");
  const auto& migrations = db::migrations::catalogue();
  const auto repair = std::find_if(migrations.begin(), migrations.end(),
                                   [](const auto& m) { return m.name == "caldav_task_lists_repull"; });
  ASSERT_NE(repair, migrations.end());
  test::exec(pool, std::string(repair->sql));
  EXPECT_EQ(q("SELECT ctag FROM calendars WHERE id = '" + calendar_of("Default") + "'"), def_ctag);
  auto repaired = pass();
  EXPECT_EQ(repaired.todos, 2);
  EXPECT_EQ(q("SELECT group_concat(uid || '=' || summary, ' ') FROM (SELECT * FROM todos ORDER BY uid)"),
            "a=First task b=Second task");
}

}  // namespace
}  // namespace brimlet::calendar::sync
