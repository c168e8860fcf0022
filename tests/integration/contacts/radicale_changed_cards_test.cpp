// An address book's pull against the peers' Radicale after server edits, deletions and additions: only the cards
// that changed are read (by addressbook-multiget), whether the server lists its members by sync report or by
// PROPFIND, and the whole book is read when it lists neither; each way the store ends as the server holds the book.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "../../unit/db/db_test_support.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/first_tokens.h"
#include "contacts/sync/pass.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/dav_member_reads.h"
#include "support/eventually.h"
#include "support/peers.h"

namespace brimlet::contacts {
namespace {

constexpr const char* kChangedCardsPassword = "changedcardspw";
constexpr const char* kChangedCardsType = "text/vcard; charset=utf-8";

std::string changed_card(const std::string& uid, const std::string& name) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nEMAIL:" + uid + "@example.org\r\nEND:VCARD\r\n";
}

using RecordedAnswer = std::expected<platform::http::Response, platform::http::TransportError>;

asio::awaitable<RecordedAnswer> changed_cards_send(std::shared_ptr<const caldav::client::DavConnection> inner,
                                      std::shared_ptr<brimlet::testing::DavMemberReads> reads,
                                      platform::http::Request request) {
  if (auto refused = reads->record(request)) co_return std::move(*refused);
  auto answer = co_await inner->send(std::move(request));
  co_return answer;
}

struct ChangedBookCase {
  const char* name;
  bool refuse_sync, refuse_listing;
  std::vector<std::string> reads;  // of the pull after the server's changes
  std::uint64_t applied;
};

void PrintTo(const ChangedBookCase& c, std::ostream* os) { *os << c.name; }

class ChangedCards : public ::testing::TestWithParam<ChangedBookCase> {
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
  }

  void SetUp() override {
    if (base == nullptr) GTEST_SKIP() << "no DAV peer (run under the mail_peers fixture)";
    // A server user of each test's own: its book starts empty.
    static int serial = 0;
    user = "cards-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + "@example.test";
    std::ofstream(*users_file, std::ios::app) << user << ":" << kChangedCardsPassword << "\n";
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('acc', '" +
                         user + "', 'C', 'imap', 't', 't')");
    book_url = *base + "/" + user + "/book/";
    platform::http::Request mkcol;
    mkcol.method = "MKCOL";
    mkcol.url = book_url;
    mkcol.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
    mkcol.body = R"(<d:mkcol xmlns:d="DAV:" xmlns:card="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><card:addressbook/></d:resourcetype><d:displayname>Book</d:displayname></d:prop></d:set></d:mkcol>)";
    mkcol = caldav::client::apply_auth(std::move(mkcol), user, caldav::client::BasicAuth{kChangedCardsPassword});
    const auto status = run([](platform::http::Request r) -> asio::awaitable<int> {
      auto sent = co_await caldav::client::http_client()->send(std::move(r));
      co_return sent ? sent->status() : 0;
    }(std::move(mkcol)));
    ASSERT_EQ(status, 201);
    auto transport = std::make_shared<caldav::client::DavTransport>();
    const auto wrap = [reads = reads](std::shared_ptr<const caldav::client::DavConnection> inner) {
      auto out = std::make_shared<caldav::client::DavConnection>(*inner);
      out->send = std::bind_front(&changed_cards_send, inner, reads);
      return std::shared_ptr<const caldav::client::DavConnection>(out);
    };
    transport->requests = wrap(caldav::client::http_client());
    transport->discovery = [wrap] { return wrap(caldav::client::create_http_service()); };
    auto client = run(caldav::client::DavCardDavClient::connect(*base, user, caldav::client::BasicAuth{kChangedCardsPassword}, transport));
    ASSERT_TRUE(client) << client.error();
    dav.emplace(std::move(*client));
  }

  template <typename T>
  static T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_executor(), std::move(task));
  }
  caldav::client::SimpleWebDav web() const { return {user, caldav::client::BasicAuth{kChangedCardsPassword}}; }
  void put(const std::string& file, const std::string& text) {
    const auto url = book_url + file;
    auto etag = run(web().head_etag(url));
    auto done = etag && *etag ? run(web().put_update(url, text, kChangedCardsType, **etag)) : run(web().put_create(url, text, kChangedCardsType));
    ASSERT_TRUE(done) << done.error();
  }
  void remove(const std::string& file) {
    auto gone = run(web().delete_force(book_url + file));
    ASSERT_TRUE(gone) << gone.error();
  }
  // The book as discovery lists it now (its CTag moves with every change), pulled once.
  std::uint64_t pull() {
    auto books = run(dav->discover_address_books());
    EXPECT_TRUE(books) << books.error();
    caldav::client::DavCollection book;
    for (const auto& b : books ? *books : std::vector<caldav::client::DavCollection>{})
      if (b.href.ends_with("/book/")) book = b;
    EXPECT_FALSE(book.href.empty());
    auto pulled = run(sync::sync_one_book(pool, *dav, "acc", book, rt::CancellationToken()));
    EXPECT_TRUE(pulled) << pulled.error();
    // A pull that ended without a token asks for it beside the pull: its request belongs to this pull.
    EXPECT_TRUE(testing_support::poll_until([] { return caldav::first_tokens::running() == 0; }))
        << "a first-token step never ended";
    return pulled ? *pulled : 0;
  }
  std::string stored() {
    return test::scalar(pool, "SELECT group_concat(uid || '=' || display_name, ' ') FROM (SELECT * FROM raw_contacts "
                              "WHERE deleted = 0 ORDER BY uid)");
  }

  static inline std::string* base = nullptr;
  static inline std::string* users_file = nullptr;
  std::string user, book_url;
  std::shared_ptr<brimlet::testing::DavMemberReads> reads = std::make_shared<brimlet::testing::DavMemberReads>();
  std::optional<caldav::client::DavCardDavClient> dav;
  test::TempDir dir;
  db::pool::PoolHandle pool;
};

TEST_P(ChangedCards, ServerChangesAreReadByMultigetWhateverListingTheServerOffers) {
  const auto& c = GetParam();
  for (const auto* uid : {"a", "b", "c", "d"}) put(std::string(uid) + ".vcf", changed_card(uid, std::string("Person ") + uid));
  reads->refuse_sync = c.refuse_sync;
  reads->refuse_listing = c.refuse_listing;
  EXPECT_EQ(pull(), 4u);
  // The book read whole, its token is asked for beside the pull.
  EXPECT_EQ(reads->take(), (std::vector<std::string>{"addressbook-query", "sync-collection"}));

  put("b.vcf", changed_card("b", "Person b (moved)"));
  remove("c.vcf");
  put("e.vcf", changed_card("e", "Person e"));
  EXPECT_EQ(pull(), c.applied);
  EXPECT_EQ(reads->take(), c.reads);
  EXPECT_EQ(stored(), "a=Person a b=Person b (moved) d=Person d e=Person e");

  // Nothing changed: the CTag spares every request. The first pull took no token (some servers build the history
  // of every card for it); the step beside it took one where the server keeps them, and the second pull read the
  // changes made since it.
  EXPECT_EQ(pull(), 0u);
  EXPECT_EQ(reads->take(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Radicale, ChangedCards,
    ::testing::Values(ChangedBookCase{"SyncReport", false, false, {"sync-collection since", "multiget b.vcf e.vcf"}, 2},
                      ChangedBookCase{"NoSyncReportQueryEtags", true, false,
                               {"addressbook-query members", "multiget b.vcf e.vcf"}, 2},
                      ChangedBookCase{"NoListingWholeBook", true, true,
                               {"addressbook-query members", "propfind members", "sync-collection", "addressbook-query"}, 4}),
    [](const ::testing::TestParamInfo<ChangedBookCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brimlet::contacts
