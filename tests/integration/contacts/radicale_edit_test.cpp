// The contact editor's commands against the peers' Radicale over HTTPS, curl acting as a second client: a new
// contact lands at its book's URL + UID + ".vcf" with its ETag stamped; edits reach it under If-Match, in command
// order; an edit after someone else changed the card is refused with 412 and leaves the server copy alone; a move
// writes the new book's resource and deletes the old one; a delete removes the resource and then the row; a rename
// during a pull that takes someone else's card goes out on that card.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <fstream>
#include <mutex>
#include <unistd.h>

#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "caldav/client/credentials.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "commands/contacts/create.h"
#include "commands/contacts/edit.h"
#include "contacts/storage.h"
#include "contacts/sync.h"
#include "contacts/provider.h"
#include "contacts/sync/pass.h"
#include "db/encryption.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/eventually.h"
#include "support/peers.h"

namespace brimlet::commands::contacts {
namespace {

constexpr const char* kEditor = "editor@example.test";
constexpr const char* kEditorPassword = "editorpw";
namespace fields = brimlet::contacts::fields;

class ContactEditsRadicale : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("BRIMLET_PEERS_DIR");
    if (dir == nullptr) return;
    auto env = brimlet::testing::read_env_file(std::string(dir) + "/dav.env");
    if (env.empty()) return;
    setenv("SSL_CERT_FILE", env.at("TLS_CA").c_str(), 1);
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    std::ofstream(std::string(dir) + "/dav/users", std::ios::app) << kEditor << ":" << kEditorPassword << "\n";
    ca = new std::string(env.at("TLS_CA"));
    base = new std::string(env.at("DAV_URL"));
    port = new std::string(env.at("DAV_PORT"));
    for (const char* book : {"first", "second"}) {
      platform::http::Request mkcol;
      mkcol.method = "MKCOL";
      mkcol.url = *base + "/" + kEditor + "/" + book + "/";
      mkcol.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
      mkcol.body = std::string(R"(<d:mkcol xmlns:d="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>)") +
                   book + "</d:displayname></d:prop></d:set></d:mkcol>";
      mkcol = caldav::client::apply_auth(std::move(mkcol), kEditor, caldav::client::BasicAuth{kEditorPassword});
      auto status = run([](platform::http::Request r) -> asio::awaitable<std::string> {
        auto sent = co_await caldav::client::http_client()->send(std::move(r));
        co_return sent ? std::to_string(sent->status()) : sent.error().text;
      }(std::move(mkcol)));
      ASSERT_TRUE(status == "201" || status == "405" || status == "409") << status;
    }
  }

  void SetUp() override {
    if (base == nullptr) GTEST_SKIP() << "no DAV peer (run under the mail_peers fixture)";
    account::credential::testing::reset_key_for_tests(std::string("contact-edits-radicale-machine"));
    caldav::client::testing::forget_dav_base_urls();
    pool = test::migrated_pool(dir.path());
    test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, auth_type, created_at, "
                                 "updated_at) VALUES ('acc', '") + kEditor + "', 'E', 'imap', 'password', 't', 't')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(run(account::credential::store_password_db(pool, "acc", "imap", kEditorPassword)));
    test::exec(pool, std::string("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) "
                                 "VALUES ('c', '") + kEditor + "', 1, 1, '{\"AppCardDAVConfiguration\":{\"ServerAddress\":"
                                 "\"127.0.0.1\",\"ServerPort\":" + *port + "}}', 't')");
    auto found = run(brimlet::contacts::sync::discover_address_books_only(pool, "acc"));
    ASSERT_TRUE(found) << found.error();
    first = q("SELECT id FROM address_books WHERE name = 'first'");
    second = q("SELECT id FROM address_books WHERE name = 'second'");
    ASSERT_FALSE(first.empty() || second.empty());
    app.listen("db:contact_sync_failed", [this](const nlohmann::json& p) {
      std::lock_guard lock(mutex);
      failures.push_back(p);
    });
  }
  void TearDown() override { account::credential::testing::clear_cache_for_tests(); }

  template <typename T>
  static T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_executor(), std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  caldav::client::GetAnswer server_copy(const std::string& url) {
    caldav::client::SimpleWebDav dav(kEditor, caldav::client::BasicAuth{kEditorPassword});
    auto got = run(dav.get_with_etag(url));
    EXPECT_TRUE(got) << got.error();
    return got ? *got : caldav::client::GetAnswer{};
  }
  bool settled(const std::string& id) {
    return brimlet::testing_support::poll_until([&] {
      return q("SELECT COALESCE(push_status, '-') || (etag IS NOT NULL) FROM raw_contacts WHERE id = '" + id + "'") == "ok1";
    });
  }
  std::size_t failure_count() {
    std::lock_guard lock(mutex);
    return failures.size();
  }
  void expect_ok(const std::expected<void, error::IpcError>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().message + " " + r.error().detail.value_or(""));
  }

  static inline std::string* ca = nullptr;
  static inline std::string* base = nullptr;
  static inline std::string* port = nullptr;
  test::TempDir dir;
  db::pool::PoolHandle pool;
  platform::AppHandle app = platform::AppHandle::create();
  std::string first, second;
  std::mutex mutex;
  std::vector<nlohmann::json> failures;
};

TEST_F(ContactEditsRadicale, CreateEditConflictMoveDelete) {
  ContactServices services{pool, app};
  CreateContactRequest request{first, "Sora Kim", {fields::Phone{"mobile", {}, "+82 10-1234-5678"}}, {}, {}};
  auto made = run(create_contact(services, "acc", request));
  ASSERT_TRUE(made) << made.error().message << " " << made.error().detail.value_or("");
  const std::string id = *made;
  ASSERT_TRUE(settled(id)) << q("SELECT COALESCE(push_status, '-') FROM raw_contacts");
  const std::string uid = q("SELECT uid FROM raw_contacts WHERE id = '" + id + "'");
  std::string url = q("SELECT url FROM raw_contacts WHERE id = '" + id + "'");
  const std::string book_url = q("SELECT url FROM address_books WHERE id = '" + first + "'");
  EXPECT_TRUE(url.ends_with(book_url + (book_url.ends_with('/') ? "" : "/") + uid + ".vcf")) << url;
  auto copy = server_copy(url);
  EXPECT_EQ(copy.status, 200);
  EXPECT_EQ(copy.etag.value_or("-"), q("SELECT etag FROM raw_contacts WHERE id = '" + id + "'"));

  // Two quick edits, the second with a photo: both reach the server, the last one wins.
  UpdateContactRequest one;
  one.display_name = "Sora One";
  UpdateContactRequest two;
  two.display_name = "Sora Two";
  two.photo = ContactPhotoInput{db::encryption::encode_base64("\x89PNG tiny", true), "image/png"};
  expect_ok(run(update_contact(services, "acc", id, one)));
  expect_ok(run(update_contact(services, "acc", id, two)));
  ASSERT_TRUE(settled(id));
  copy = server_copy(url);
  EXPECT_NE(copy.body.find("FN:Sora Two"), std::string::npos) << copy.body;
  EXPECT_NE(copy.body.find("PHOTO"), std::string::npos) << copy.body;
  EXPECT_EQ(copy.etag.value_or("-"), q("SELECT etag FROM raw_contacts WHERE id = '" + id + "'"));
  EXPECT_EQ(failure_count(), 0u);

  // A move to the second book: a new resource there, the old one deleted through its tombstone.
  UpdateContactRequest move;
  move.address_book_id = second;
  expect_ok(run(update_contact(services, "acc", id, move)));
  ASSERT_TRUE(settled(id));
  const std::string moved_url_text = q("SELECT url FROM raw_contacts WHERE id = '" + id + "'");
  EXPECT_NE(moved_url_text, url);
  EXPECT_EQ(server_copy(moved_url_text).status, 200);
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] { return q("SELECT COUNT(*) FROM raw_contacts") == "1"; }))
      << "the tombstone goes once the old resource is deleted";
  EXPECT_EQ(server_copy(url).status, 404);
  url = moved_url_text;
  const std::string moved_uid = q("SELECT uid FROM raw_contacts WHERE id = '" + id + "'");
  EXPECT_NE(moved_uid, uid);
  // Someone else changes the card: the next edit is refused and the server keeps their copy.
  const std::string theirs = (dir.path() / "theirs.vcf").string();
  std::ofstream(theirs, std::ios::binary) << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" << moved_uid
                                          << "\r\nFN:Changed Elsewhere\r\nEND:VCARD\r\n";
  const std::string curl = "curl -s -o /dev/null --cacert '" + *ca + "' -u '" + kEditor + ":" + kEditorPassword +
                           "' -H 'Content-Type: text/vcard' -T '" + theirs + "' '" + url + "'";
  ASSERT_EQ(std::system(curl.c_str()), 0);
  UpdateContactRequest three;
  three.display_name = "Sora Three";
  expect_ok(run(update_contact(services, "acc", id, three)));
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] { return failure_count() == 1; }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(failures[0]["op"], "update");
    EXPECT_EQ(failures[0]["status"], 412);
    EXPECT_EQ(failures[0]["contact_id"], id);
  }
  // The server's copy won at the first 412: the edit is no longer waiting to be sent again.
  EXPECT_EQ(q("SELECT push_status || dirty FROM raw_contacts WHERE id = '" + id + "'"), "failed_conflict0");
  EXPECT_NE(server_copy(url).body.find("FN:Changed Elsewhere"), std::string::npos);

  expect_ok(run(delete_contact(services, "acc", id)));
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] { return q("SELECT COUNT(*) FROM raw_contacts") == "0"; }));
  EXPECT_EQ(server_copy(url).status, 404) << "the delete carries no stale precondition";
}

// A card another client wrote in vCard 4.0: the number's edit, with a second birthday, keeps the card's version,
// the number's parameters and the birthday's form, and the card holds one BDAY.
TEST_F(ContactEditsRadicale, AVersionFourCardKeepsItsFormThroughAnEdit) {
  const std::string book_url = q("SELECT url FROM address_books WHERE id = '" + first + "'");
  const std::string url = (book_url.starts_with("http") ? book_url : *base + book_url) +
                          (book_url.ends_with('/') ? "" : "/") + "four-" + std::to_string(::getpid()) + ".vcf";
  const std::string theirs = (dir.path() / "four.vcf").string();
  std::ofstream(theirs, std::ios::binary)
      << "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:four-" << ::getpid() << "\r\nFN:Ion Pop\r\nN:Pop;Ion;;;\r\n"
      << "TEL;VALUE=uri;TYPE=\"cell,voice\";PREF=1:tel:+40-21-555-0101\r\nBDAY:19061210\r\nEND:VCARD\r\n";
  const std::string curl = "curl -s -o /dev/null --cacert '" + *ca + "' -u '" + kEditor + ":" + kEditorPassword +
                           "' -H 'Content-Type: text/vcard' -T '" + theirs + "' '" + url + "'";
  ASSERT_EQ(std::system(curl.c_str()), 0);
  auto pass = run(brimlet::contacts::sync::run_carddav_pass(pool, "acc", app, rt::CancellationToken(),
                                                            caldav::push_gate::PushScanMode::Manual));
  ASSERT_TRUE(pass) << pass.error();
  const std::string id = q("SELECT id FROM raw_contacts WHERE uid = 'four-" + std::to_string(::getpid()) + "'");
  ASSERT_FALSE(id.empty());
  auto detail = run(brimlet::contacts::provider::get_contact_detail(pool, id));
  ASSERT_TRUE(detail) << detail.error();
  auto edited = detail->to_field_inputs();
  for (auto& f : edited) {
    if (auto* phone = std::get_if<fields::Phone>(&f)) {
      EXPECT_EQ(phone->label, "mobile");
      EXPECT_EQ(phone->number, "+40-21-555-0101") << "shown without the URI's scheme";
      phone->number = "+40-21-555-0199";
    }
  }
  edited.emplace_back(fields::EventDate{"birthday", {}, "1907-01-11"});
  UpdateContactRequest request;
  request.fields = edited;
  ContactServices services{pool, app};
  expect_ok(run(update_contact(services, "acc", id, request)));
  ASSERT_TRUE(settled(id));
  // The server writes the card again in its own manner (parameters in its order, names upper-cased).
  const std::string card = server_copy(url).body;
  EXPECT_NE(card.find("VERSION:4.0"), std::string::npos) << card;
  const auto tel = card.find("\nTEL;");
  ASSERT_NE(tel, std::string::npos) << card;
  const std::string tel_line = card.substr(tel + 1, card.find('\n', tel + 1) - tel - 1);
  for (const char* piece : {"VALUE=uri", "TYPE=\"cell,voice\"", "PREF=1", ":tel:+40-21-555-0199"})
    EXPECT_NE(tel_line.find(piece), std::string::npos) << piece << " in " << tel_line;
  EXPECT_NE(card.find("\nBDAY:19061210"), std::string::npos) << card;
  std::size_t bdays = 0;
  for (auto at = card.find("\nBDAY"); at != std::string::npos; at = card.find("\nBDAY", at + 1)) ++bdays;
  EXPECT_EQ(bdays, 1u) << card;
  EXPECT_NE(card.find(".X-ABDATE:1907-01-11"), std::string::npos) << card;
  EXPECT_EQ(failure_count(), 0u);
}

// A card pull's reads of card data wait while `hold` is set.
struct HeldCardReads {
  std::atomic<bool> hold{true};
  std::atomic<int> held{0};
};

asio::awaitable<std::expected<platform::http::Response, platform::http::TransportError>> send_held(
    std::shared_ptr<const caldav::client::DavConnection> inner, std::shared_ptr<HeldCardReads> reads,
    platform::http::Request request) {
  if (request.method == "REPORT" && request.body && request.body->find("address-data") != std::string::npos) {
    reads->held.fetch_add(1);
    while (reads->hold.load()) {
      asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await wait.async_wait(asio::use_awaitable);
    }
    reads->held.fetch_sub(1);
  }
  auto answer = co_await inner->send(std::move(request));
  co_return answer;
}

// A pull that takes another client's copy of a card between a rename's reads of the row and its save (a fixed
// schedule: the pull reads the card and waits for the store's write turn, which the test holds; the rename reads the
// row and waits behind the pull): the rename goes out on their card, under its ETag, with their note and categories
// kept. Built on the older card it was either sent under their ETag with our older note and categories (taken) or
// sent under our old ETag and refused 412, a conflict told for an edit that merges.
TEST_F(ContactEditsRadicale, ARenameGoesOutOnTheCardAPullTookWhileItReadTheRow) {
  ContactServices services{pool, app};
  CreateContactRequest request{first, "Nora Kim", {fields::Phone{"mobile", {}, "+82 10-2222-3333"},
                                                    fields::Note{"Ours"}}, {}, {}};
  auto made = run(create_contact(services, "acc", request));
  ASSERT_TRUE(made) << made.error().message << " " << made.error().detail.value_or("");
  const std::string id = *made;
  ASSERT_TRUE(settled(id));
  const std::string uid = q("SELECT uid FROM raw_contacts WHERE id = '" + id + "'");
  const std::string url = q("SELECT url FROM raw_contacts WHERE id = '" + id + "'");

  auto reads = std::make_shared<HeldCardReads>();
  reads->hold = false;
  auto transport = std::make_shared<caldav::client::DavTransport>();
  auto inner = caldav::client::http_client();
  auto held = std::make_shared<caldav::client::DavConnection>(*inner);
  held->send = std::bind_front(&send_held, inner, reads);
  transport->requests = held;
  auto client = run(caldav::client::DavCardDavClient::connect(
      *base, kEditor, caldav::client::BasicAuth{kEditorPassword}, transport));
  ASSERT_TRUE(client) << client.error();
  // The book as the home lists it now, its version with it, as a pass finds it.
  const auto first_book = [&]() -> std::optional<caldav::client::DavCollection> {
    auto books = run(client->discover_address_books());
    EXPECT_TRUE(books) << books.error();
    if (!books) return std::nullopt;
    for (auto& c : *books)
      if (c.href.ends_with("/first/")) return std::move(c);
    ADD_FAILURE() << "no book /first/";
    return std::nullopt;
  };
  // Another client's earlier edit, taken by a pass first: from then on the row holds its place as a pull stores it
  // (the href, where the program's create left the full URL), and the pull in the rename's window changes only what
  // the other client wrote (one that also rewrote the row's place would show any check of the rename's version a
  // change, however little of the row it looked at).
  const std::string theirs = (dir.path() / "theirs.vcf").string();
  const auto put_theirs = [&](const std::string& lines) {
    std::ofstream(theirs, std::ios::binary | std::ios::trunc)
        << "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" << uid << "\r\nFN:Nora Kim\r\nTEL;TYPE=CELL:+82 10-2222-3333\r\n"
        << lines << "END:VCARD\r\n";
    const std::string curl = "curl -s -o /dev/null --cacert '" + *ca + "' -u '" + kEditor + ":" + kEditorPassword +
                             "' -H 'Content-Type: text/vcard' -T '" + theirs + "' '" + url + "'";
    return std::system(curl.c_str());
  };
  ASSERT_EQ(put_theirs("NOTE:Ours\r\nX-EARLIER-EDIT:theirs\r\n"), 0);
  const auto earlier = first_book();
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(run(brimlet::contacts::sync::sync_one_book(pool, *client, "acc", *earlier, rt::CancellationToken())));
  const std::string place = q("SELECT url FROM raw_contacts WHERE id = '" + id + "'");
  reads->hold = true;
  ASSERT_EQ(put_theirs("NOTE:Theirs\r\nCATEGORIES:Family\r\n"), 0);
  const auto book = first_book();
  ASSERT_TRUE(book);
  const auto their_etag = server_copy(url).etag;
  ASSERT_TRUE(their_etag);

  std::thread pull([&] {
    auto pulled = run(brimlet::contacts::sync::sync_one_book(pool, *client, "acc", *book, rt::CancellationToken()));
    EXPECT_TRUE(pulled) << pulled.error();
  });
  const bool read = brimlet::testing_support::poll_until([&] { return reads->held.load() > 0; });
  auto turn = run(db::pool::begin_immediate(pool));
  reads->hold = false;
  const bool pull_waits = read && turn && brimlet::testing_support::poll_until([&] { return pool->writers_queued() >= 1; });
  UpdateContactRequest rename;
  rename.display_name = "Nora K.";
  std::optional<std::expected<void, error::IpcError>> answer;
  std::thread edit([&] { answer = run(update_contact(services, "acc", id, rename)); });
  const bool edit_waits = pull_waits && brimlet::testing_support::poll_until([&] { return pool->writers_queued() >= 2; });
  if (turn) turn->rollback();
  pull.join();
  edit.join();
  ASSERT_TRUE(read) << "the pull never read the book's cards";
  ASSERT_TRUE(pull_waits) << "the pull never waited to write";
  ASSERT_TRUE(edit_waits) << "the rename never waited to save behind the pull";
  EXPECT_EQ(q("SELECT url FROM raw_contacts WHERE id = '" + id + "'"), place)
      << "the pull in the rename's window moved the row: the rename never met another version in the same place";
  ASSERT_TRUE(answer);
  expect_ok(*answer);
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] {
    return failure_count() > 0 || q("SELECT COALESCE(push_status, '-') || (etag IS NOT NULL) FROM raw_contacts WHERE "
                                    "id = '" + id + "'") == "ok1";
  }));
  ASSERT_EQ(failure_count(), 0u) << "the rename was built on the older card and sent under its ETag";

  const auto copy = server_copy(url);
  for (const char* kept : {"FN:Nora K.", "NOTE:Theirs", "CATEGORIES:Family"})
    EXPECT_NE(copy.body.find(kept), std::string::npos) << kept << " in\n" << copy.body;
  EXPECT_EQ(copy.body.find("Ours"), std::string::npos) << copy.body;
  EXPECT_NE(copy.etag, their_etag);
}

}  // namespace
}  // namespace brimlet::commands::contacts
