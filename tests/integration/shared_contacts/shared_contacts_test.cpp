// The shared address book's reads against the fake service: the exact request of each section with the two
// identifying headers, a browsed page cached before the answer and search results after it, the detail and counts
// from the cache while the service fails (the list failing), a 404 answered as null, and the binding's purge.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "config/rfc3339.h"
#include "db/sqlite.h"
#include "platform/http/client.h"
#include "shared_contacts/avatar.h"
#include "shared_contacts/categories.h"
#include "shared_contacts/commands.h"
#include "shared_contacts/contact_writes.h"
#include "shared_contacts/trash.h"
#include "support/scripted_resolver.h"
#include "support/fake_zeph_program.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::shared_contacts {
namespace {

using brimlet::testing::FakeAnswer;
using brimlet::testing::FakeZeph;
using nlohmann::json;

// The environment is registered while statics are initialised, before the tests run, and gtest
// takes ownership of the pointer, so nothing here deletes it. AddGlobalTestEnvironment hands back
// the base type, hence the cast. The tests of this program share the one fake behind it, which is
// why the fixture resets it.
auto* const kProgram = static_cast<brimlet::testing::FakeZephProgram*>(
    ::testing::AddGlobalTestEnvironment(new brimlet::testing::FakeZephProgram("shared-contacts-machine")));

// The three contacts cover the cases the tests count: c1 is a favourite, c2 is flagged ai, and c3
// is in the trash. c1 mixes upper and lower case in its address for the lookup by email, and c2
// has a first name alone, so its display name has to be built from that.
const json kContacts = json::parse(R"([
  {"id":"c1","person":{"display_name":"Mina Kim"},"emails":[{"email":"Mina@Corp.test","primary":true}],"favorite":true,
   "categories":[{"id":3,"name":"Sales"}]},
  {"id":"c2","person":{"first_name":"Lee"},"emails":[{"email":"lee@corp.test"}],"ai":true},
  {"id":"c3","person":{"display_name":"Gone"},"deleted":true}
])");

// Gives a test its own migrated database in a temporary directory, with a signed-in main account,
// and the shared fake filled with the contacts above. The derived fixtures build on this state.
class SharedContacts : public ::testing::Test {
 protected:
  // The setup is in the constructor and not in SetUp, so a derived fixture's constructor can
  // already run commands against a complete database and service. ASSERT macros do not compile in
  // a constructor, so the checks here are EXPECTs.
  SharedContacts() {
    // The fake outlives a single test, so it is reset before tokens and contacts are put on it.
    fake().reset();
    // is_main = 1 is what makes this the account the service is asked for. Clearing the flag later
    // is how tests get the state with no main account.
    test::exec(pool,
               "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
               "('acc', 'me@corp.test', 'Me', 'imap', 1, 'x', 'x')");
    // The workspace id 77 and this email are what the requests must carry as the Workspace-Id and
    // user-email headers.
    test::exec(pool,
               "INSERT INTO app_configs (id, email, appconfig_id, workspace_id, is_applied, raw_json, fetched_at) VALUES "
               "('cfg', 'me@corp.test', 1, 77, 1, '{}', 'x')");
    // The category has to be known before a page is cached: the mapping of c1 to category 3 that
    // tests read back depends on this row.
    test::exec(pool, "INSERT INTO shared_contact_categories (id, name) VALUES (3, 'Sales')");
    // The tokens come from the fake itself, so that it recognises them, and are encrypted because
    // the table holds them in that form.
    const auto pair = fake().issue_tokens("me@corp.test");
    auto a = account::credential::encrypt(pair.access);
    auto r = account::credential::encrypt(pair.refresh);
    auto conn = test::run(pool->acquire());
    EXPECT_TRUE(db::execute(conn->get(),
                            "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, refresh_token, "
                            "token_type, expires_at, created_at, updated_at) VALUES ('tok', 'acc', 'rework', 'brimlet', "
                            "?, ?, 'JWT', '', ?, ?)",
                            *a, *r, config::rfc3339::now_utc(), config::rfc3339::now_utc()));
    fake().control("POST", "/__fake/shared_contacts",
                   {{"contacts", kContacts}, {"categories", json::parse(R"([{"id":3,"name":"Sales","color":"ff0000"}])")}});
  }
  // Stays valid for the whole run, as the program behind it belongs to the global environment and
  // not to the fixture.
  FakeZeph& fake() { return kProgram->fake(); }
  // Built anew for every call. The "/shared" suffix on the origin is why the journal paths and
  // scripts in these tests start with it.
  commands::SharedContactsDeps deps() {
    return {{pool, app, platform::http::ZephHttpClient::shared(), fake().origin() + "/shared"}, app};
  }
  // Blocks the test thread until the command has answered, so test bodies read in sequence. Work
  // that a command leaves running after its answer is not waited for; a test that checks such work
  // has to poll.
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::testing::run_on(rt::process_executor(), std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  // The limit of 2 equals the number of contacts outside the trash, so one page of the whole list
  // holds both c1 and c2. It also appears as limit=2 in the expected queries.
  models::SharedContactListParams params(models::SharedContactSection section, std::optional<std::string> search = {}) {
    models::SharedContactListParams p;
    p.section = section;
    p.search = std::move(search);
    p.offset = 0;
    p.limit = 2;
    return p;
  }

  // The order of these members matters: the pool opens its database under dir, so dir must be
  // constructed first and destroyed after the pool.
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  platform::AppHandle app = platform::AppHandle::create();
};

// The database is read straight after the answer, with no waiting. That is the point of the test:
// a page cached later than its answer could be missed here.
TEST_F(SharedContacts, ABrowsedPageIsCachedBeforeTheAnswer) {
  auto page = run(commands::list_shared_contacts(deps(), params(models::SharedContactSection::all)));
  ASSERT_TRUE(page) << page.error().debug_text();
  // The whole text is compared, so the order of the keys and the absence of empty ones are fixed
  // too. c3 is in the trash and is neither listed nor counted, which gives a total of 2.
  EXPECT_EQ(page->dump(),
            R"({"items":[{"id":"c1","display_name":"Mina Kim","primary_email":"Mina@Corp.test","favorite":true,"ai":false,"recent":false,"deleted":false},)"
            R"({"id":"c2","display_name":"Lee","primary_email":"lee@corp.test","favorite":false,"ai":true,"recent":false,"deleted":false}],"total":2})");
  auto journal = fake().journal_for("/shared/contact");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].query, "offset=0&limit=2&brief=false");
  EXPECT_EQ(journal[0].header("Workspace-Id"), std::optional<std::string>("77"));
  EXPECT_EQ(journal[0].header("user-email"), std::optional<std::string>("me@corp.test"));
  EXPECT_EQ(q("SELECT group_concat(id) FROM shared_contacts"), "c1,c2");
  EXPECT_EQ(q("SELECT group_concat(category_id) FROM shared_contact_category_map"), "3");
  EXPECT_EQ(q("SELECT account_id FROM shared_contact_sync"), "acc");
  auto hit = run(commands::shared_contacts_find_by_email_cmd(pool, " mina@corp.TEST")).value();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->id, "c1");
}

TEST_F(SharedContacts, SearchResultsAreCachedAfterTheAnswerAndFavouritesAreMarked) {
  // The favourites section has a route of its own, /shared/favorite, and the blanks around the
  // search text are trimmed before it is sent.
  auto page = run(commands::list_shared_contacts(deps(), params(models::SharedContactSection::my_favorites, " mina ")));
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["items"].size(), 1u);
  EXPECT_EQ(fake().journal_for("/shared/favorite").at(0).query, "offset=0&limit=2&brief=false&search=mina");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The rows of a search are written after the answer, so the test polls for up to ten seconds. On
  // a timeout the loop just ends and the next check reports what the table holds.
  while (q("SELECT COUNT(*) FROM shared_contacts") == "0" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The id and the flag joined: "c1" followed by 1 for favourite.
  EXPECT_EQ(q("SELECT id || favorite FROM shared_contacts"), "c11");
  EXPECT_EQ(q("SELECT COUNT(*) FROM shared_contact_category_map"), "0");  // search pages store no mapping
}

TEST_F(SharedContacts, WhileTheServiceFailsDetailAndCountsComeFromTheCacheAndTheListFails) {
  // Fills the cache with c1 and c2, which the detail below falls back on.
  ASSERT_TRUE(run(commands::list_shared_contacts(deps(), params(models::SharedContactSection::all))));
  auto counts = run(commands::get_shared_contact_counts(deps()));
  ASSERT_TRUE(counts);
  // Two contacts outside the trash (c1, c2), and one each that is ai (c2), favourite (c1) and in
  // the trash (c3).
  EXPECT_EQ(*counts, (models::SharedContactCounts{2, 1, 1, 1}));
  // times = 0 keeps the answer in place for every matching request, so retries meet the same 503.
  // An answer without it is used once.
  fake().script(brimlet::testing::FakeMatch{.path = "/shared/*"}, {FakeAnswer{.status = 503, .body = "down", .times = 0}});
  auto detail = run(commands::get_shared_contact(deps(), "c1", false));
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->display_name, std::optional<std::string>("Mina Kim"));
  auto cached_counts = run(commands::get_shared_contact_counts(deps()));
  ASSERT_TRUE(cached_counts);
  // The trash count is still 1 although c3 was not on the cached page, so these numbers cannot
  // come from counting cached contacts. They are the ones kept from the successful call above.
  EXPECT_EQ(*cached_counts, (models::SharedContactCounts{2, 1, 1, 1}));
  auto list = run(commands::list_shared_contacts(deps(), params(models::SharedContactSection::all)));
  // The list does not fall back to the cached page as the detail does: its caller gets the network
  // error.
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().code, error::ErrorCode::network);
  // Neither the service nor the cache can supply this contact. The result is still a success
  // holding null, since value() would throw on an error.
  EXPECT_FALSE(run(commands::get_shared_contact(deps(), "unknown", false)).value());
}

TEST_F(SharedContacts, A404IsNullEvenWhenCachedAndTheDetailIsStoredWithItsCategories) {
  ASSERT_TRUE(run(commands::list_shared_contacts(deps(), params(models::SharedContactSection::all))));
  auto fresh = run(commands::get_shared_contact(deps(), "c1", false));
  ASSERT_TRUE(fresh && *fresh);
  ASSERT_EQ((*fresh)->categories.size(), 1u);
  EXPECT_EQ(fake().journal_for("/shared/contact/c1").at(0).query, "deleted=false");
  // Empties the service while c1 stays cached, so the next request for it is answered 404.
  fake().control("POST", "/__fake/shared_contacts", {{"contacts", json::array()}});
  auto gone = run(commands::get_shared_contact(deps(), "c1", false));
  ASSERT_TRUE(gone);
  // A 404 is the service's word that the contact is gone, so null wins over the cached copy. A
  // failing service, by contrast, is answered from the cache. The row itself is left where it is.
  EXPECT_FALSE(*gone);
  EXPECT_EQ(q("SELECT COUNT(*) FROM shared_contacts WHERE id = 'c1'"), "1");
}

TEST_F(SharedContacts, NoMainAccount) {
  test::exec(pool, "UPDATE accounts SET is_main = 0");
  auto list = run(commands::list_shared_contacts(deps(), params(models::SharedContactSection::all)));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "error.shared_contacts.no_main_account");
  // Without a main account the list is an error, but the detail is a success holding null. Neither
  // sends a request.
  EXPECT_FALSE(run(commands::get_shared_contact(deps(), "c1", false)).value());
  EXPECT_TRUE(fake().journal_for("/shared/contact").empty());
}

}  // namespace
}  // namespace brimlet::shared_contacts

namespace brimlet::shared_contacts {
namespace {

// The direct download: the name resolves (scripted) to a public address that is really the fake on loopback.
class SharedContactAvatarDownload : public SharedContacts {
 protected:
  // The body can use dns because its default member initialiser has already run. The same resolver
  // goes into every set of deps, so a test can script other answers later.
  SharedContactAvatarDownload() { dns->script("localhost", {{"198.51.100.7"}}); }
  // Each call makes a new memory cache and semaphore, so no image from one download can answer the
  // next.
  commands::AvatarDeps avatar_deps() {
    commands::AvatarDeps deps{pool, std::make_shared<photo_cache::mem::PhotoMemCache>(), std::make_shared<rt::Semaphore>(4)};
    deps.dns = dns;
    // The address rules judge the scripted address, and the connection then goes to loopback,
    // where the fake listens. The fake's CA file is what lets the TLS handshake with it be
    // verified.
    deps.reroute_for_tests = [](const platform::net::IpAddress&) { return platform::net::IpAddress::v4(127, 0, 0, 1); };
    deps.ca_file = fake().ca_file();
    return deps;
  }
  std::string url(const std::string& path) {
    const auto origin = fake().origin();
    return "https://localhost:" + origin.substr(origin.rfind(':') + 1) + path;
  }
  std::shared_ptr<brimlet::testing::ScriptedResolver> dns = std::make_shared<brimlet::testing::ScriptedResolver>();
};

TEST_F(SharedContactAvatarDownload, ImagesComeBackAndEverythingElseIsNull) {
  // The lengths are passed because the data is binary; the leading bytes are the JPEG and PNG
  // signatures.
  const std::string jpeg("\xFF\xD8\xFF\xE0jpegdata", 11);
  const std::string png("\x89PNG\r\n\x1a\npngdata", 15);
  fake().script("/avatar/upper", {{.status = 200, .headers = {{"Content-Type", "IMAGE/JPEG"}}, .bytes = jpeg}});
  // No type is declared here, yet image/png is expected, so the type has to be worked out from the
  // bytes.
  fake().script("/avatar/untyped", {{.status = 200, .headers = {{"Content-Type", ""}}, .bytes = png}});
  fake().script("/avatar/html", {{.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<p>"}});
  fake().script("/avatar/moved", {{.status = 302, .redirect = "{main}/avatar/target"}});
  // One byte past the limit, the smallest body that has to be turned down.
  fake().script("/avatar/huge", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body_size = commands::kMaxAvatarBytes + 1}});
  fake().script("/avatar/empty", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = ""}});
  auto upper = run(commands::fetch_shared_contact_avatar_cmd(avatar_deps(), url("/avatar/upper")));
  ASSERT_TRUE(upper && *upper) << (upper ? "null" : upper.error().debug_text());
  EXPECT_EQ((*upper)->mime, "image/jpeg");
  auto untyped = run(commands::fetch_shared_contact_avatar_cmd(avatar_deps(), url("/avatar/untyped")));
  ASSERT_TRUE(untyped && *untyped);
  EXPECT_EQ((*untyped)->mime, "image/png");
  for (const char* path : {"/avatar/html", "/avatar/moved", "/avatar/huge", "/avatar/empty"}) {
    auto answer = run(commands::fetch_shared_contact_avatar_cmd(avatar_deps(), url(path)));
    // The answer must be a success that holds no image: an unusable picture is not reported to the
    // caller as a failure.
    ASSERT_TRUE(answer) << path << ": " << answer.error().debug_text();
    EXPECT_FALSE(*answer) << path;
  }
  // The redirect was not followed, or its target would have been asked for.
  EXPECT_TRUE(fake().journal_for("/avatar/target").empty());
  // The avatar's host must not be sent the account's token.
  EXPECT_FALSE(fake().journal_for("/avatar/upper").at(0).header("Authorization"));
}

// A host that answers too slowly gives no image once the download's time is up, whether it is slow to answer or
// slow to send the body; the limit is shortened here so that the test does not wait the full 15 seconds.
TEST_F(SharedContactAvatarDownload, ASlowHostGivesNullWhenTheDownloadsTimeIsUp) {
  // 4096 bytes at 64 bytes per 100 ms take about 6.4 seconds, so the headers arrive in time but
  // the body cannot.
  fake().script("/avatar/slow-body", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body_size = 4096,
                                       .trickle_bytes = 64, .trickle_every = std::chrono::milliseconds(100)}});
  fake().script("/avatar/slow-answer", {{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = "png",
                                         .delay = std::chrono::milliseconds(3000)}});
  for (const char* path : {"/avatar/slow-body", "/avatar/slow-answer"}) {
    auto deps = avatar_deps();
    deps.total_limit = std::chrono::milliseconds(400);
    const auto started = std::chrono::steady_clock::now();
    auto answer = run(commands::fetch_shared_contact_avatar_cmd(std::move(deps), url(path)));
    ASSERT_TRUE(answer) << path << ": " << answer.error().debug_text();
    EXPECT_FALSE(*answer) << path;
    // The bound lies between the 400 ms limit and the 3 seconds of the quicker host, so a download
    // that waited for its answer would break it. The slack is for slow machines.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500)) << path;
    // One request per path: a download that ran out of time is not tried again.
    EXPECT_EQ(fake().journal_for(path).size(), 1u) << path;
  }
}

TEST_F(SharedContactAvatarDownload, ANameWithOnePrivateAnswerIsRefusedWithoutARequest) {
  // Takes the place of the constructor's answer. The public address comes first, so a check of the
  // first address alone would let the name through.
  dns->script("localhost", {{"198.51.100.7", "10.1.2.3"}});
  auto answer = run(commands::fetch_shared_contact_avatar_cmd(avatar_deps(), url("/avatar/upper")));
  // Unlike an unusable image, a refused address is an error, and its detail names the address that
  // caused it.
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().detail, std::optional<std::string>("private_ip=10.1.2.3"));
  EXPECT_TRUE(fake().journal_for("/avatar/upper").empty());
}

}  // namespace
}  // namespace brimlet::shared_contacts

namespace brimlet::shared_contacts {
namespace {

class SharedContactWrites : public SharedContacts {
 protected:
  // The base constructor has already seeded the service. The listing caches c1 and c2, the
  // starting point for the writes, and raises no change event, so the counter is still 0 when a
  // test begins.
  SharedContactWrites() {
    app.listen("db:shared_contacts_changed", [this](const json&) { ++changed; });
    EXPECT_TRUE(run(commands::list_shared_contacts(deps(), params(models::SharedContactSection::all))));
  }
  // Atomic because the commands run on the process executor while the test thread reads the count.
  std::atomic<int> changed{0};
};

// The three go at once (c3, already in the service's trash, is not cached); the refusal is the answer, and the
// cache marks what the service deleted before it, announced once.
TEST_F(SharedContactWrites, ThreeIdsWithTheSecondRefusedCacheWhatTheServiceDeleted) {
  fake().script(brimlet::testing::FakeMatch{.method = "DELETE", .path = "/shared/contact/c1"}, {{.status = 200, .body = "{}"}});
  // A 400 and not a 404, because a 404 on a delete counts as already deleted and would not stop
  // the call.
  fake().script(brimlet::testing::FakeMatch{.method = "DELETE", .path = "/shared/contact/c2"}, {{.status = 400, .body = "no"}});
  auto done = run(commands::delete_shared_contact(deps(), {"c1", "c2", "c3"}, false));
  ASSERT_FALSE(done);
  EXPECT_EQ(q("SELECT group_concat(id || '=' || deleted) FROM (SELECT id, deleted FROM shared_contacts ORDER BY id)"),
            "c1=1,c2=0");
  EXPECT_EQ(changed.load(), 1);
}

TEST_F(SharedContactWrites, TrashRestoreEmptyAndFavouritesFollowTheService) {
  // These scripts answer without changing the fake's own contacts, so the cache states checked
  // below follow from the answers alone.
  fake().script(brimlet::testing::FakeMatch{.method = "DELETE", .path = "/shared/contact/*"}, {{.status = 404, .body = "", .times = 0}});
  fake().script(brimlet::testing::FakeMatch{.method = "POST", .path = "/shared/*"}, {{.status = 200, .body = "{}", .times = 0}});
  fake().script(brimlet::testing::FakeMatch{.method = "DELETE", .path = "/shared/favorite/*"}, {{.status = 404, .body = "", .times = 0}});
  ASSERT_TRUE(run(commands::delete_shared_contact(deps(), {"c1", "c2"}, false)));  // 404: already gone
  EXPECT_EQ(q("SELECT SUM(deleted) FROM shared_contacts"), "2");
  ASSERT_TRUE(run(commands::restore_shared_contact(deps(), {"c2"})));
  EXPECT_EQ(fake().journal_for("/shared/contact/restore/c2").size(), 1u);
  // Only c1 is still marked deleted at this point, as c2 was just restored, so emptying the trash
  // removes c1's row and leaves c2.
  ASSERT_TRUE(run(commands::empty_shared_contact_trash(deps())));
  EXPECT_EQ(q("SELECT group_concat(id) FROM shared_contacts"), "c2");
  ASSERT_TRUE(run(commands::toggle_shared_contact_favorite(deps(), "c2", true)));
  EXPECT_EQ(q("SELECT favorite FROM shared_contacts"), "1");
  ASSERT_TRUE(run(commands::toggle_shared_contact_favorite(deps(), "c2", false)));  // 404: not a favourite already
  EXPECT_EQ(q("SELECT favorite FROM shared_contacts"), "0");
  // The slash and the blank in the id must be percent-encoded, or the id would split into two path
  // segments. The permanent flag becomes actually=true.
  ASSERT_TRUE(run(commands::delete_shared_contact(deps(), {"a/b c"}, true)));
  EXPECT_EQ(fake().journal_for("/shared/contact/a%2Fb%20c").at(0).query, "actually=true");
  // One event per successful command: two deletes, a restore, the emptying and two favourite
  // changes. A 404 taken as success is announced as well.
  EXPECT_EQ(changed.load(), 6);
}

TEST_F(SharedContactWrites, CategoriesRefuseDuplicatesAndTheReservedId) {
  // The answers are used in order, one per create that reaches the service: a refusal inside an
  // HTTP 200, a plain 409, then a success.
  fake().script(brimlet::testing::FakeMatch{.method = "POST", .path = "/shared/category"},
                {{.status = 200, .json = json::parse(R"({"code":419})")},
                 {.status = 409, .body = "taken"},
                 {.status = 200, .json = json::parse(R"({"data":{"id":12,"name":"VIP"}})")}});
  auto duplicate = run(commands::create_shared_contact_category(deps(), " Sales ", "#FF00AA"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, error::ErrorCode::category_duplicate);
  // Both refusals give the same error code, and only the detail tells which form the service used.
  // The status alone is not enough, since this one came with a 200.
  EXPECT_EQ(duplicate.error().detail, std::optional<std::string>("server code=419"));
  // The name is trimmed, and the colour loses its "#" and is lowercased: "#FF00AA" is sent as
  // "ff00aa".
  EXPECT_EQ(fake().journal_for("/shared/category").at(0).body, R"({"color":"ff00aa","name":"Sales"})");
  auto conflict = run(commands::create_shared_contact_category(deps(), "Sales", "ff00aa"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().code, error::ErrorCode::category_duplicate);
  EXPECT_EQ(conflict.error().detail, std::optional<std::string>("HTTP 409"));
  auto created = run(commands::create_shared_contact_category(deps(), "VIP", "000000"));
  ASSERT_TRUE(created) << created.error().debug_text();
  // The service answered an id and a name alone; the colour is filled in from the request and the
  // count starts at 0.
  EXPECT_EQ(models::to_json(*created).dump(), R"({"id":12,"name":"VIP","color":"000000","item_count":0})");
  EXPECT_EQ(q("SELECT name FROM shared_contact_categories WHERE id = 12"), "VIP");
  EXPECT_EQ(run(commands::delete_shared_contact_category(deps(), 0)).error().message, "error.shared_contacts.category.reserved");
  EXPECT_EQ(run(commands::create_shared_contact_category(deps(), "X", "fff")).error().message,
            "error.shared_contacts.category.invalid_color");
  EXPECT_EQ(changed.load(), 1);
}

}  // namespace
}  // namespace brimlet::shared_contacts

namespace brimlet::shared_contacts {
namespace {

using client::PhotoFilePayload;

// The contact writes against the fake service's write routes: the multipart form as sent, the detail fetched
// again and cached, and every refusal leaving the cache and the change events as they were.
class SharedContactEditor : public SharedContactWrites {
 protected:
  // One path serves several methods, for example GET for the list and POST for a create, so the
  // journal is filtered by method. The order of the journal is kept: at(1) is the second such
  // request.
  std::vector<brimlet::testing::FakeRequest> writes(const std::string& method, const std::string& path) {
    std::vector<brimlet::testing::FakeRequest> out;
    for (const auto& r : fake().journal_for(path))
      if (r.method == method) out.push_back(r);
    return out;
  }
  std::string cached_ids() { return q("SELECT group_concat(id) FROM (SELECT id FROM shared_contacts ORDER BY id)"); }
};

TEST_F(SharedContactEditor, ACreateSendsTheDocumentAndPhotoThenAnswersTheRefetchedCachedDetail) {
  const std::string data = R"({"person": {"display_name": "New One"}, "emails": [{"email": "new@corp.test"}]})";
  // 102,400 bytes is exactly the photo limit and must be accepted.
  auto created = run(commands::create_shared_contact(deps(), data, PhotoFilePayload{std::string(102'400, 'p'), "image/png", "me.png"}));
  ASSERT_TRUE(created) << created.error().debug_text();
  // The expected raw_json is read from the cache and dumped as a JSON string, which escapes its
  // quotes. The comparison thus shows that the answer and the cached row hold the same document.
  EXPECT_EQ(models::to_json(*created).dump(),
            R"({"id":"1001","display_name":"New One","emails":[{"email":"new@corp.test","primary":false}],"phones":[],)"
            R"("avatar_url":")" + fake().origin() + R"(/shared/photo/1001","favorite":false,"ai":false,"recent":false,)"
            R"("deleted":false,"categories":[],"raw_json":)" + json(q("SELECT raw_json FROM shared_contacts WHERE id = '1001'")).dump() + "}");
  auto posted = writes("POST", "/shared/contact");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].header("Authorization").value_or("").substr(0, 4), "JWT ");
  EXPECT_EQ(posted[0].header("Workspace-Id"), std::optional<std::string>("77"));
  // The 30 characters are the fixed part of the header; the boundary after them is not compared.
  EXPECT_EQ(posted[0].header("Content-Type").value_or("").substr(0, 30), "multipart/form-data; boundary=");
  ASSERT_EQ(posted[0].parts.size(), 2u);
  EXPECT_EQ(posted[0].parts[0]["name"], "data");
  EXPECT_EQ(posted[0].parts[0]["value"], data);  // byte for byte, blanks included
  EXPECT_TRUE(posted[0].parts[0]["filename"].is_null());
  EXPECT_TRUE(posted[0].parts[0]["content_type"].is_null());
  EXPECT_EQ(posted[0].parts[1]["name"], "upload_file");
  EXPECT_EQ(posted[0].parts[1]["filename"], "me.png");
  EXPECT_EQ(posted[0].parts[1]["content_type"], "image/png");
  EXPECT_EQ(posted[0].parts[1]["size"], 102'400);
  // The detail is fetched from the service after the POST, using the id that the POST answered.
  EXPECT_EQ(writes("GET", "/shared/contact/1001").at(0).query, "deleted=false");
  EXPECT_EQ(changed.load(), 1);
}

TEST_F(SharedContactEditor, OneBytePastThePhotoLimitIsRefusedBeforeAnyRequest) {
  // The fixture's own listing went to /shared/contact and would otherwise trip the check over the
  // journal below.
  fake().clear_journal();
  auto refused = run(commands::create_shared_contact(deps(), "{}", PhotoFilePayload{std::string(102'401, 'p'), "image/png", "a.png"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, error::ErrorCode::photo_too_large);
  EXPECT_EQ(refused.error().message, "error.shared_contacts.editor.photo_too_large");
  EXPECT_EQ(refused.error().detail, std::optional<std::string>("size=102401; limit=102400"));
  auto merged = run(commands::merge_shared_contact(deps(), "c1", "{}", PhotoFilePayload{std::string(102'401, 'p'), "", ""}));
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error().code, error::ErrorCode::photo_too_large);
  // rfind with position 0 returns 0 exactly when the path starts with the prefix.
  for (const auto& r : fake().journal()) EXPECT_NE(r.path.rfind("/shared/contact", 0), 0u) << r.method << " " << r.path;
  EXPECT_EQ(changed.load(), 0);
}

TEST_F(SharedContactEditor, AnUpdateRemovingThePhotoSendsTheCompactDocumentWithPhotoNullAndANewPhotoBeside) {
  // The removal and a new photo are asked for together. The document is parsed and written again
  // with its photo set to null, which also drops the blanks, while the photo travels as a part of
  // its own.
  auto updated = run(commands::update_shared_contact(deps(), "c2", R"({ "person" : {"display_name": "Lee Two"}, "photo": {"url": "x"} })",
                                                     PhotoFilePayload{"", "png", "empty.png"}, true));
  ASSERT_TRUE(updated) << updated.error().debug_text();
  EXPECT_EQ(updated->display_name, std::optional<std::string>("Lee Two"));
  auto put = writes("PUT", "/shared/contact/c2");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].parts[0]["value"], R"({"person":{"display_name":"Lee Two"},"photo":null})");
  // A type that is no MIME type: the bytes alone, here none at all.
  EXPECT_EQ(put[0].parts[1]["name"], "upload_file");
  EXPECT_TRUE(put[0].parts[1]["filename"].is_null());
  EXPECT_TRUE(put[0].parts[1]["content_type"].is_null());
  EXPECT_EQ(put[0].parts[1]["size"], 0);
  EXPECT_EQ(q("SELECT display_name FROM shared_contacts WHERE id = 'c2'"), "Lee Two");
  // Without the removal the text goes as it was written.
  const std::string spaced = R"({ "person" : {"display_name": "Lee Three"} })";
  ASSERT_TRUE(run(commands::update_shared_contact(deps(), "c2", spaced, std::nullopt, false)));
  EXPECT_EQ(writes("PUT", "/shared/contact/c2").at(1).parts[0]["value"], spaced);
  EXPECT_EQ(writes("PUT", "/shared/contact/c2").at(1).parts.size(), 1u);
  EXPECT_EQ(changed.load(), 2);
}

TEST_F(SharedContactEditor, TheServicesVerdictsAndMisbehaviourLeaveTheCacheAndEventsAlone) {
  // The raw documents of the cached contacts, compared again at the end to show that none of the
  // failed writes touched them.
  const std::string before = q("SELECT group_concat(raw_json) FROM shared_contacts");
  struct Case {
    const char* name;
    // A function that makes the task, not the task itself, so each command is created and run in
    // its own turn of the loop.
    std::function<asio::awaitable<commands::Result<models::SharedContactDetail>>()> write;
    error::ErrorCode code;
    const char* message;
    std::optional<std::string> detail;
  };
  // No scripts here: the fake's own routes give these verdicts. "[1]" is valid JSON, so it passes
  // the local check and is left for the service to refuse.
  const std::vector<Case> cases = {
      {"a document the service refuses", [&] { return commands::create_shared_contact(deps(), "[1]", std::nullopt); },
       error::ErrorCode::contact_validation, "error.shared_contacts.editor.validation.email", "HTTP 400"},
      {"an unknown contact", [&] { return commands::update_shared_contact(deps(), "a/b c", "{}", std::nullopt, false); },
       error::ErrorCode::not_found, "error.shared_contacts.not_found", std::nullopt},
      {"an unknown merge target", [&] { return commands::merge_shared_contact(deps(), "zz", "{}", std::nullopt); },
       error::ErrorCode::not_found, "error.shared_contacts.not_found", std::nullopt},
  };
  for (const auto& c : cases) {
    auto done = run(c.write());
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().code, c.code) << c.name;
    EXPECT_EQ(done.error().message, c.message) << c.name;
    EXPECT_EQ(done.error().detail, c.detail) << c.name;
  }
  // The 404 was final: the PUT was sent once, with the id encoded.
  EXPECT_EQ(writes("PUT", "/shared/contact/a%2Fb%20c").size(), 1u);

  // A server error: the PUT is tried again up to three times, the POST and the PATCH never.
  fake().script(brimlet::testing::FakeMatch{.method = "PUT", .path = "/shared/contact/c1"}, {{.status = 503, .body = "down", .times = 0}});
  fake().script(brimlet::testing::FakeMatch{.method = "POST", .path = "/shared/contact"}, {{.status = 502, .body = "down"}});
  fake().script(brimlet::testing::FakeMatch{.method = "PATCH", .path = "/shared/contact/c1"}, {{.status = 500, .body = "down"}});
  EXPECT_EQ(run(commands::update_shared_contact(deps(), "c1", "{}", std::nullopt, false)).error().code, error::ErrorCode::network);
  // The first attempt and three retries.
  EXPECT_EQ(writes("PUT", "/shared/contact/c1").size(), 4u);
  EXPECT_FALSE(run(commands::create_shared_contact(deps(), "{}", std::nullopt)));
  EXPECT_EQ(writes("POST", "/shared/contact").size(), 2u);  // the refused document above, and this one
  EXPECT_FALSE(run(commands::merge_shared_contact(deps(), "c1", "{}", std::nullopt)));
  EXPECT_EQ(writes("PATCH", "/shared/contact/c1").size(), 1u);

  // Accepted, but the answer is cut short, is not JSON, or names no contact.
  const json accepted = json::parse(R"({"data":{"id":"c1","person":{"display_name":"Changed"}}})");
  // Answered in this order, matching the names in the loop below. The single 500 scripted for this
  // path was used up by the merge above.
  fake().script(brimlet::testing::FakeMatch{.method = "PATCH", .path = "/shared/contact/c1"},
                {{.status = 200, .json = accepted, .truncate_after = 10},
                 {.status = 200, .body = "<html>ok</html>"},
                 {.status = 200, .json = json::parse(R"({"data":{"person":{}}})")},
                 {.status = 200, .json = json::parse(R"({"data":null})")}});
  for (const char* what : {"cut", "not JSON", "no id", "null data"}) {
    auto done = run(commands::merge_shared_contact(deps(), "c1", "{}", std::nullopt));
    ASSERT_FALSE(done) << what;
    EXPECT_EQ(done.error().code, error::ErrorCode::network) << what;
    EXPECT_EQ(done.error().message, "error.shared_contacts.save_failed") << what;
  }
  // The service accepted the last four merges, but without a usable contact in the answer nothing
  // is cached or announced.
  EXPECT_EQ(q("SELECT group_concat(raw_json) FROM shared_contacts"), before);
  EXPECT_EQ(changed.load(), 0);
}

TEST_F(SharedContactEditor, AFailedOrMissingRefetchFallsBackToTheWriteAnswerAndAMergeFollowsTheAnsweredId) {
  // 1001 is the id the fake gives the first contact created after a reset, so this hits the fetch
  // that follows the create.
  fake().script(brimlet::testing::FakeMatch{.method = "GET", .path = "/shared/contact/1001"}, {{.status = 404, .body = "gone"}});
  auto created = run(commands::create_shared_contact(deps(), R"({"person":{"display_name":"Fallback"}})", std::nullopt));
  ASSERT_TRUE(created) << created.error().debug_text();
  EXPECT_EQ(created->id, "1001");
  EXPECT_EQ(created->display_name, std::optional<std::string>("Fallback"));
  fake().script(brimlet::testing::FakeMatch{.method = "GET", .path = "/shared/contact/c2"}, {{.status = 500, .body = "x", .times = 0}});
  auto updated = run(commands::update_shared_contact(deps(), "c2", R"({"person":{"display_name":"Answered"}})", std::nullopt, false));
  ASSERT_TRUE(updated) << updated.error().debug_text();
  // The fetch after the PUT kept failing, so the cached row can only come from the PUT's own
  // answer.
  EXPECT_EQ(q("SELECT display_name FROM shared_contacts WHERE id = 'c2'"), "Answered");

  // The service merged c2 into c1 and answers c1: that contact is fetched, cached and answered.
  fake().script(brimlet::testing::FakeMatch{.method = "PATCH", .path = "/shared/contact/c2"},
                {{.status = 200, .json = json::parse(R"({"data":{"id":"c1"}})")}});
  auto merged = run(commands::merge_shared_contact(deps(), "c2", "{}", std::nullopt));
  ASSERT_TRUE(merged) << merged.error().debug_text();
  EXPECT_EQ(merged->id, "c1");
  // The merge answer held nothing but an id, so this name must come from the fetch of c1. The id
  // answered may differ from the one passed in, and callers have to go on with the answered one.
  EXPECT_EQ(merged->display_name, std::optional<std::string>("Mina Kim"));
  EXPECT_EQ(writes("GET", "/shared/contact/c1").size(), 1u);
  EXPECT_EQ(changed.load(), 3);
}

TEST_F(SharedContactEditor, BadInputAndNoMainAccountSendNothing) {
  fake().clear_journal();
  // Both the id and the document are bad. The missing detail shows that the id is checked first,
  // since a document that does not parse gives an error with a detail.
  auto blank = run(commands::update_shared_contact(deps(), "  ", "not json", std::nullopt, false));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, error::ErrorCode::validation);
  EXPECT_EQ(blank.error().message, "error.shared_contacts.save_failed");
  EXPECT_FALSE(blank.error().detail);
  EXPECT_EQ(run(commands::merge_shared_contact(deps(), "\t", "{}", std::nullopt)).error().code, error::ErrorCode::validation);
  auto not_json = run(commands::create_shared_contact(deps(), "{\"a\":", std::nullopt));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().code, error::ErrorCode::validation);
  EXPECT_TRUE(not_json.error().detail);
  // Done last, so that the refusals above are about the input and not about the account.
  test::exec(pool, "UPDATE accounts SET is_main = 0");
  auto orphan = run(commands::create_shared_contact(deps(), "{}", std::nullopt));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message, "error.shared_contacts.no_main_account");
  // The entire journal must be empty, not just the contact routes.
  EXPECT_TRUE(fake().journal().empty());
  EXPECT_EQ(changed.load(), 0);
}

}  // namespace
}  // namespace brimlet::shared_contacts
