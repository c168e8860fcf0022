// The contact store against the peers' Radicale over HTTPS: the address books listed by the first discovery,
// and a .vcf import whose new contacts reach the server one PUT each under fresh UIDs, their ETags stamped,
// readable back by address; a second import of the same file adds copies; the server going away during the
// pushes leaves the rest to be retried, each with its own failure event. The CardDAV pass: an edit the server keeps
// refusing is quarantined after eight scheduled attempts, and books the server no longer lists go unless they hold
// unsent changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "caldav/client/credentials.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "commands/contacts/vcf_import_cmd.h"
#include "commands/mail/compose_grants.h"
#include "contacts/storage.h"
#include "dav_cut_relay.h"
#include "contacts/sync.h"
#include "contacts/sync/pass.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/eventually.h"
#include "support/peers.h"

namespace brimlet::contacts {
namespace {

constexpr const char* kUser = "contacts@example.test";
constexpr const char* kPassword = "contactspw";

class ContactsRadicale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("BRIMLET_PEERS_DIR");
    if (dir == nullptr) return;
    auto env = brimlet::testing::read_env_file(std::string(dir) + "/dav.env");
    if (env.empty()) return;
    setenv("SSL_CERT_FILE", env.at("TLS_CA").c_str(), 1);
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    // The server reads its user file at every login: this suite's own user.
    std::ofstream(std::string(dir) + "/dav/users", std::ios::app) << kUser << ":" << kPassword << "\n";
    base = new std::string(env.at("DAV_URL"));
    port = new std::string(env.at("DAV_PORT"));
    const auto status = mkcol("import", "Imported");
    ASSERT_TRUE(status == "201" || status == "405" || status == "409") << status;
  }

  // A request to a user's home on the server (the suite's user unless named), as its owner; the status, or the
  // transport's error.
  static std::string as_owner(std::string method, const std::string& path, std::string body = {},
                              const std::string& user = kUser) {
    platform::http::Request r;
    r.method = std::move(method);
    r.url = *base + "/" + user + "/" + path;
    if (!body.empty()) r.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
    r.body = std::move(body);
    r = caldav::client::apply_auth(std::move(r), user, caldav::client::BasicAuth{kPassword});
    return run([](platform::http::Request r) -> asio::awaitable<std::string> {
      auto sent = co_await caldav::client::http_client()->send(std::move(r));
      co_return sent ? std::to_string(sent->status()) : sent.error().text;
    }(std::move(r)));
  }
  static std::string mkcol(const std::string& name, const std::string& display_name, const std::string& user = kUser) {
    return as_owner("MKCOL", name + "/",
                    R"(<d:mkcol xmlns:d="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>)" +
                        display_name + "</d:displayname></d:prop></d:set></d:mkcol>",
                    user);
  }
  // The account becomes a server user of its own: the collections a test makes and removes there are met by no
  // other test's pass running beside it.
  void use_own_user(const std::string& user) {
    std::ofstream(std::string(std::getenv("BRIMLET_PEERS_DIR")) + "/dav/users", std::ios::app) << user << ":" << kPassword
                                                                                                << "\n";
    test::exec(pool, "UPDATE accounts SET email = '" + user + "' WHERE id = 'acc'");
    test::exec(pool, "UPDATE app_configs SET email = '" + user + "'");
  }

  void SetUp() override {
    if (base == nullptr) GTEST_SKIP() << "no DAV peer (run under the mail_peers fixture)";
    account::credential::testing::reset_key_for_tests(std::string("contacts-radicale-machine"));
    caldav::client::testing::forget_dav_base_urls();
    commands::mail::reset_compose_grants_for_tests();
    pool = test::migrated_pool(dir.path());
    test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, auth_type, created_at, "
                                 "updated_at) VALUES ('acc', '") + kUser + "', 'C', 'imap', 'password', 't', 't')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(run(account::credential::store_password_db(pool, "acc", "imap", kPassword)));
    test::exec(pool, std::string("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) "
                                 "VALUES ('c', '") + kUser + "', 1, 1, '{\"AppCardDAVConfiguration\":{\"ServerAddress\":"
                                 "\"127.0.0.1\",\"ServerPort\":" + *port + "}}', 't')");
  }
  void TearDown() override {
    commands::mail::reset_compose_grants_for_tests();
    account::credential::testing::clear_cache_for_tests();
  }

  template <typename T>
  static T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_executor(), std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }

  static inline std::string* base = nullptr;
  static inline std::string* port = nullptr;
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

constexpr const char* kFourCards =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:same-uid-every-time\r\nFN:Ann Lee\r\nN:Lee;Ann;;;\r\nTEL;TYPE=CELL:+1 555\r\n"
    "item1.TEL:+1 777\r\nitem1.X-ABLabel:Boss\r\nEMAIL;TYPE=work:ann@example.org\r\nCATEGORIES:Work\r\nEND:VCARD\r\n"
    "begin:vcard\r\nFN:lower\r\nend:vcard\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nEMAIL:Only@Example.org\r\nEND:VCARD\r\n";

TEST_F(ContactsRadicale, DiscoveryListsTheBooksAndAnImportReachesTheServer) {
  auto found = run(sync::discover_address_books_only(pool, "acc"));
  ASSERT_TRUE(found) << found.error();
  EXPECT_GE(*found, 1u);
  auto books = run(storage::list_address_books(pool, "acc"));
  ASSERT_TRUE(books) << books.error();
  const models::AddressBook* imported = nullptr;
  for (const auto& b : *books) {
    if (b.name == "Imported") imported = &b;
  }
  ASSERT_NE(imported, nullptr);
  const std::string book_id = imported->id;

  const std::string path = (dir.path() / "four.vcf").string();
  std::ofstream(path, std::ios::binary) << kFourCards;
  commands::mail::grant_compose_paths(path);
  auto app = platform::AppHandle::create();
  for (int round = 1; round <= 2; ++round) {
    commands::contacts::ImportServices services{pool, app, {}};
    auto counts = run(commands::contacts::import_contacts_from_vcf(services, "acc", book_id, path));
    ASSERT_TRUE(counts) << counts.error().message << " " << counts.error().detail.value_or("");
    EXPECT_EQ(counts->total, 4u);
    EXPECT_EQ(counts->succeeded, 2u);
    EXPECT_EQ(counts->failed, 1u);
    EXPECT_EQ(counts->no_content, 1u);
    ASSERT_TRUE(brimlet::testing_support::poll_until(
        [&] { return q("SELECT COUNT(*) FROM raw_contacts WHERE etag IS NOT NULL AND push_status = 'ok'") ==
                     std::to_string(2 * round); }))
        << q("SELECT group_concat(COALESCE(push_status, '-')) FROM raw_contacts");
  }
  EXPECT_EQ(q("SELECT COUNT(DISTINCT uid) FROM raw_contacts"), "4");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'same-uid-every-time' OR categories IS NOT NULL"), "0");

  // Every stored contact is on the server under its own UID, with the ETag the row carries.
  caldav::client::SimpleWebDav dav(kUser, caldav::client::BasicAuth{kPassword});
  auto conn = run(pool->acquire());
  auto stmt = conn->get().prepare("SELECT uid, url, etag FROM raw_contacts");
  ASSERT_TRUE(stmt);
  std::set<std::string> uids;
  while (*stmt->step()) {
    const std::string uid = stmt->column_text(0), url = stmt->column_text(1), etag = stmt->column_text(2);
    EXPECT_EQ(url, caldav::client::resolve_full_url(*base, imported->url + (imported->url.ends_with('/') ? "" : "/") +
                                                              uid + ".vcf"));
    auto got = run(dav.get_with_etag(url));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    EXPECT_NE(got->body.find("UID:" + uid), std::string::npos);
    EXPECT_EQ(got->body.find("CATEGORIES"), std::string::npos);
    EXPECT_EQ(got->etag, etag);
    uids.insert(uid);
  }
  EXPECT_EQ(uids.size(), 4u);
  conn->release();
  auto lite = run(storage::find_by_email_case_insensitive(pool, "only@example.org", std::string("acc")));
  ASSERT_TRUE(lite && *lite);
}

TEST_F(ContactsRadicale, ServerGoneDuringThePushesLeavesTheRestForRetryWithAnEventEach) {
  testing::DavCutRelay relay(static_cast<std::uint16_t>(std::stoi(*port)), std::chrono::milliseconds(60));
  test::exec(pool, "UPDATE app_configs SET raw_json = '{\"AppCardDAVConfiguration\":{\"ServerAddress\":"
                   "\"127.0.0.1\",\"ServerPort\":" + std::to_string(relay.port()) + "}}'");
  auto found = run(sync::discover_address_books_only(pool, "acc"));
  ASSERT_TRUE(found) << found.error();
  const std::string book_id = q("SELECT id FROM address_books WHERE name = 'Imported'");
  ASSERT_FALSE(book_id.empty());

  // Each push that finds the server gone is tried four times over 1.75 s: a few contacts show it.
  constexpr int kCards = 3;
  std::string cards;
  for (int i = 0; i < kCards; ++i) {
    cards += "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Gone " + std::to_string(i) + "\r\nEMAIL:gone" + std::to_string(i) +
             "@example.org\r\nEND:VCARD\r\n";
  }
  const std::string path = (dir.path() / "many.vcf").string();
  std::ofstream(path, std::ios::binary) << cards;
  commands::mail::grant_compose_paths(path);
  auto app = platform::AppHandle::create();
  std::mutex heard_mutex;
  std::vector<nlohmann::json> heard;
  app.listen("db:contact_sync_failed", [&](const nlohmann::json& p) {
    std::lock_guard lock(heard_mutex);
    heard.push_back(p);
  });
  commands::contacts::ImportServices services{pool, app, {}};
  auto counts = run(commands::contacts::import_contacts_from_vcf(services, "acc", book_id, path));
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_EQ(counts->succeeded, static_cast<std::size_t>(kCards));

  // The server goes once the first contact is on it.
  ASSERT_TRUE(brimlet::testing_support::poll_until(
      [&] { return q("SELECT COUNT(*) FROM raw_contacts WHERE push_status = 'ok'") != "0"; }));
  relay.stop();
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] {
    return q("SELECT COUNT(*) FROM raw_contacts WHERE push_status IN ('ok', 'failed_transient')") ==
           std::to_string(kCards);
  })) << q("SELECT group_concat(COALESCE(push_status, '-')) FROM raw_contacts");

  const int failed = std::stoi(q("SELECT COUNT(*) FROM raw_contacts WHERE push_status = 'failed_transient'"));
  EXPECT_GT(failed, 0) << "the server was stopped with pushes left";
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE push_status = 'failed_transient' AND etag IS NULL"),
            std::to_string(failed));
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE push_status = 'ok' AND etag IS NULL"), "0");
  // A failed push's event is emitted after its row is written, so the last one may still be on its way.
  (void)brimlet::testing_support::poll_until([&] {
    std::lock_guard lock(heard_mutex);
    std::set<std::string> contacts;
    for (const auto& e : heard) contacts.insert(e.value("contact_id", ""));
    return contacts.size() >= static_cast<std::size_t>(failed);
  });
  std::map<std::string, int> events_per_contact;
  {
    std::lock_guard lock(heard_mutex);
    for (const auto& e : heard) {
      EXPECT_EQ(e.value("op", ""), "create") << e.dump();
      ++events_per_contact[e.value("contact_id", "")];
    }
  }
  EXPECT_EQ(events_per_contact.size(), static_cast<std::size_t>(failed));
  auto conn = run(pool->acquire());
  auto stmt = conn->get().prepare("SELECT id, push_status FROM raw_contacts");
  ASSERT_TRUE(stmt);
  while (*stmt->step()) {
    const std::string id = stmt->column_text(0), status = stmt->column_text(1);
    const auto it = events_per_contact.find(id);
    EXPECT_EQ(it == events_per_contact.end() ? 0 : it->second, status == "failed_transient" ? 1 : 0) << id;
  }
  conn->release();
}

// A contact row of `book`, as the pulls and the editor leave it: `dirty` with its card when an edit waits.
void insert_row(db::pool::PoolHandle pool, const std::string& id, const std::string& book, const std::string& url,
                bool dirty) {
  test::exec(pool, "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, url, etag, last_known_etag, "
                   "vcard_data, display_name, has_phone, has_email, dirty, deleted, created_at, updated_at) VALUES ('" +
                       id + "', '" + book + "', 'acc', '" + id + "', '" + url + "', " + (dirty ? "NULL" : "'\"e1\"'") +
                       ", " + (dirty ? "'\"e1\"'" : "NULL") + ", 'BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + id + "\r\nFN:" +
                       id + "\r\nEND:VCARD\r\n', '" + id + "', 0, 0, " + (dirty ? "1" : "0") +
                       ", 0, 't', '2026-01-01T00:00:00.000001+00:00')");
}

// An edit whose PUT the server refuses for good (403: the card's address lies in another user's collection) is sent
// once, its failure told with the status; no later pass, scheduled or manual, sends it again, so nothing piles up
// towards quarantine: it waits for the user's next change.
TEST_F(ContactsRadicale, AnEditTheServerRefusesForGoodIsSentOnceAndLeftForTheUser) {
  ASSERT_TRUE(run(sync::discover_address_books_only(pool, "acc")));
  const std::string book_id = q("SELECT id FROM address_books WHERE name = 'Imported'");
  ASSERT_FALSE(book_id.empty());
  insert_row(pool, "refused", book_id, "/someone-else-" + std::to_string(::getpid()) + "%40corp.test/import/refused.vcf",
             true);
  auto app = platform::AppHandle::create();
  std::mutex heard_mutex;
  std::vector<std::string> heard;
  for (const char* name : {"db:contact_sync_failed", "db:sync_quarantined"}) {
    app.listen(name, [&, name](const nlohmann::json& p) {
      std::lock_guard lock(heard_mutex);
      heard.push_back(std::string(name) + " " + p.dump());
    });
  }
  auto count = [&](const std::string& prefix) {
    std::lock_guard lock(heard_mutex);
    return std::count_if(heard.begin(), heard.end(), [&](const std::string& e) { return e.starts_with(prefix); });
  };
  rt::CancellationToken token;
  for (int pass = 1; pass <= 3; ++pass) {
    auto done = run(sync::run_carddav_pass(pool, "acc", app, token, sync::PushScanMode::Scheduled));
    ASSERT_TRUE(done) << done.error();
    // The back-off between attempts is the gate's business, tested on its own: each pass here finds it over.
    test::exec(pool, "UPDATE raw_contacts SET last_push_at = '2000-01-01T00:00:00.000000+00:00' WHERE id = 'refused'");
    EXPECT_EQ(q("SELECT push_attempts FROM raw_contacts WHERE id = 'refused'"), "1");
  }
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] { return count("db:contact_sync_failed") == 1; }));
  {
    std::lock_guard lock(heard_mutex);
    const std::string first = heard.front();
    ASSERT_TRUE(first.starts_with("db:contact_sync_failed ")) << first;
    EXPECT_EQ(nlohmann::json::parse(first.substr(first.find(' ') + 1)).value("status", 0), 403) << first;
  }
  EXPECT_EQ(q("SELECT dirty || '|' || (etag IS NULL) || '|' || push_status FROM raw_contacts WHERE id = 'refused'"),
            "1|1|failed_refused");

  auto manual = run(sync::run_carddav_pass(pool, "acc", app, token, sync::PushScanMode::Manual));
  ASSERT_TRUE(manual) << manual.error();
  EXPECT_EQ(q("SELECT push_attempts FROM raw_contacts WHERE id = 'refused'"), "1");
  EXPECT_EQ(count("db:contact_sync_failed"), 1);
  EXPECT_EQ(count("db:sync_quarantined"), 0);
}

// Two books the server stops listing: the one whose contacts are all in step goes with them; the one holding an
// edit the server never got stays, and so does the edit.
TEST_F(ContactsRadicale, ABookTheServerNoLongerListsGoesUnlessItHoldsAnUnsentEdit) {
  const std::string user = "books-" + std::to_string(::getpid()) + "@example.test";
  use_own_user(user);
  const std::string in_step = "gone-clean", unsent = "gone-dirty";
  ASSERT_EQ(mkcol(in_step, "Gone Clean", user), "201");
  ASSERT_EQ(mkcol(unsent, "Gone Dirty", user), "201");
  ASSERT_EQ(mkcol("kept", "Kept", user), "201");
  ASSERT_TRUE(run(sync::discover_address_books_only(pool, "acc")));
  const std::string clean_book = q("SELECT id FROM address_books WHERE name = 'Gone Clean'");
  const std::string dirty_book = q("SELECT id FROM address_books WHERE name = 'Gone Dirty'");
  ASSERT_FALSE(clean_book.empty());
  ASSERT_FALSE(dirty_book.empty());
  const std::string kept_book = q("SELECT id FROM address_books WHERE name = 'Kept'");
  ASSERT_FALSE(kept_book.empty());
  insert_row(pool, "in-step", clean_book, q("SELECT url FROM address_books WHERE id = '" + clean_book + "'") + "in-step.vcf",
             false);
  insert_row(pool, "unsent", dirty_book, q("SELECT url FROM address_books WHERE id = '" + dirty_book + "'") + "unsent.vcf",
             true);
  ASSERT_PRED1([](const std::string& code) { return code.size() == 3 && code[0] == '2'; },
               as_owner("DELETE", in_step + "/", {}, user));
  ASSERT_PRED1([](const std::string& code) { return code.size() == 3 && code[0] == '2'; },
               as_owner("DELETE", unsent + "/", {}, user));

  auto app = platform::AppHandle::create();
  rt::CancellationToken token;
  auto done = run(sync::run_carddav_pass(pool, "acc", app, token, sync::PushScanMode::Manual));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM address_books WHERE id = '" + clean_book + "'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE id = 'in-step'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM address_books WHERE id = '" + dirty_book + "'"), "1");
  EXPECT_EQ(q("SELECT dirty || '|' || display_name FROM raw_contacts WHERE id = 'unsent'"), "1|unsent");
  EXPECT_EQ(q("SELECT COUNT(*) FROM address_books WHERE id = '" + kept_book + "'"), "1") << "a listed book is left alone";
}

}  // namespace
}  // namespace brimlet::contacts
