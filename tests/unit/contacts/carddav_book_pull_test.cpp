// One address book's pull against a scripted server: an answer that is no readable XML is asked for once more with
// the plainest query and its cards stored, and so is a server error on the filtered query; a second unreadable
// answer ends the pull with that try's own text; a refusal is not asked again; a card the store refuses is rolled back alone and holds the book's CTag open; a book
// whose CTag is the one stored is not asked for at all; a card another client left unreadable keeps its stored copy,
// marked out of date until a readable one comes.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <map>
#include <string>

#include "../gmail/sim_clock.h"
#include "caldav/client/dav_clients.h"
#include "contacts/sync/pass.h"
#include "contacts_fixture.h"

namespace brimlet::contacts::sync {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;

constexpr const char* kBook = "https://dav.example.com/dav/ab/u1/";
constexpr const char* kPrincipal =
    R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/</d:href><d:propstat><d:prop><d:current-user-principal><d:href>/alice/</d:href></d:current-user-principal></d:prop></d:propstat></d:response></d:multistatus>)";
constexpr const char* kOneCard =
    R"(<d:multistatus xmlns:d="DAV:" xmlns:k="urn:ietf:params:xml:ns:carddav"><d:response><d:href>/ab/u1/c1.vcf</d:href><d:propstat><d:prop><d:getetag>"e1"</d:getetag><k:address-data>BEGIN:VCARD
VERSION:3.0
UID:pulled-1
FN:Pat Doe
EMAIL:pat@example.org
END:VCARD
</k:address-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";
// A book of `count` cards, uid "card-N", each with a name and an address.
std::string book_of(int count) {
  std::string xml = R"(<d:multistatus xmlns:d="DAV:" xmlns:k="urn:ietf:params:xml:ns:carddav">)";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    xml += "<d:response><d:href>/ab/u1/card-" + n + ".vcf</d:href><d:propstat><d:prop><d:getetag>\"e" + n +
           "\"</d:getetag><k:address-data>BEGIN:VCARD\nVERSION:3.0\nUID:card-" + n + "\nFN:Person " + n +
           "\nEMAIL:person" + n + "@example.org\nEND:VCARD\n</k:address-data></d:prop><d:status>HTTP/1.1 200 OK"
           "</d:status></d:propstat></d:response>";
  }
  return xml + "</d:multistatus>";
}
constexpr const char* kCut = "<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/ab";

struct Answer {
  int status;
  std::string body;
};

class CardDavBookPull : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    auto connection = std::make_shared<caldav::client::DavConnection>();
    connection->clock = &clock;
    connection->send = [this](Request request) { return serve(std::move(request)); };
    auto t = std::make_shared<caldav::client::DavTransport>();
    t->requests = connection;
    t->discovery = [connection] { return connection; };
    t->clock = &clock;
    transport = t;
  }

  asio::awaitable<std::expected<Response, TransportError>> serve(Request request) {
    const std::string key = request.method + " " + request.url;
    // This server keeps no sync tokens and lists no members: it refuses the sync report and the members' query and
    // PROPFIND, as some servers do, so that every pull after the first reads the book whole.
    if (request.body && request.body->find("sync-collection") != std::string::npos)
      co_return Response::canned(501, {}, "");
    if (request.body == caldav::client::member_etags_propfind_body() ||
        request.body == caldav::client::member_etags_query_body("addressbook"))
      co_return Response::canned(403, {}, "");
    if (request.method == "REPORT") reports.push_back(request.body.value_or(""));
    Answer answer{404, ""};
    // Every step of the connection ladder finds the principal at once.
    if (request.method == "PROPFIND") answer = {207, kPrincipal};
    if (auto found = answers.find(key); found != answers.end() && !found->second.empty()) {
      answer = found->second.front();
      if (found->second.size() > 1) found->second.pop_front();
    }
    co_return Response::canned(answer.status, {}, answer.body);
  }

  DavResult<std::uint64_t> pull(const std::string& ctag = "ctag-1") {
    auto client = clock.run(io, caldav::client::DavCardDavClient::connect("https://dav.example.com/dav/", "alice",
                                                                          caldav::client::BasicAuth{"pw"}, transport));
    EXPECT_TRUE(client) << client.error();
    if (!client) return std::unexpected(client.error());
    caldav::client::DavCollection book;
    book.name = "u1";
    book.href = "/ab/u1/";
    book.etag = ctag;
    return clock.run(io, sync_one_book(pool, *client, "acc", book, rt::CancellationToken()));
  }

  asio::io_context io;
  gmail::testing::SimClock clock;
  std::shared_ptr<const caldav::client::DavTransport> transport;
  std::map<std::string, std::deque<Answer>> answers;
  std::vector<std::string> reports;
};

TEST_F(CardDavBookPull, AnUnreadableAnswerIsAskedOnceMoreWithoutAFilter) {
  answers[std::string("REPORT ") + kBook] = {{207, kCut}, {207, kOneCard}};
  auto pulled = pull();
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(*pulled, 1u);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].find("prop-filter"), std::string::npos);
  EXPECT_EQ(reports[1].find("prop-filter"), std::string::npos);
  EXPECT_TRUE(reports[1].starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << reports[1];
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'pulled-1' AND deleted = 0"), "1");
}

TEST_F(CardDavBookPull, ASecondUnreadableAnswerOrARefusalEndsThePull) {
  struct Case {
    const char* name;
    std::deque<Answer> script;
    const char* error_start;
    std::size_t reports;
    int status = 0;  // what the failure carries: only a refusal's status
  };
  const std::vector<Case> cases{
      {"unreadable twice", {{207, kCut}}, "error.network.response_parse_failed: ", 2},
      // A refusal that is not about the asked card form: a 403 or 415 would be asked once more without the form.
      {"refused", {{404, "no"}}, "error.network.request_failed: ", 1, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    answers[std::string("REPORT ") + kBook] = c.script;
    auto pulled = pull();
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().text.starts_with(c.error_start)) << pulled.error();
    EXPECT_EQ(pulled.error().status, c.status);
    EXPECT_EQ(reports.size(), c.reports);
    EXPECT_EQ(q("SELECT ctag IS NULL FROM address_books WHERE account_id = 'acc' AND url = '/ab/u1/'"), "1");
  }
}

// A server that cannot evaluate the property filter answers the query with a server error: the query without it
// brings the same cards into the same rows; a second server error, or a refusal, is not asked again.
TEST_F(CardDavBookPull, AServerErrorOnTheFilteredQueryIsAskedOnceMoreWithoutTheFilter) {
  struct Case {
    const char* name;
    std::deque<Answer> script;
    std::size_t reports;
    const char* error_start;  // null when the pull succeeds
    const char* ctag;         // a new one for each pull that succeeds, so that it asks again
    const char* stored_ctag;  // after a success
  };
  const std::vector<Case> cases{
      // The failures first: they must leave the book's CTag unstored.
      {"500 twice", {{500, ""}}, 2, "error.network.request_failed: REPORT HTTP 500", "ctag-1", nullptr},
      {"404 is no server error", {{404, ""}}, 1, "error.network.request_failed: ", "ctag-1", nullptr},
      // A first read stores the version it was read under.
      {"500 then the cards", {{500, "filter not supported"}, {207, book_of(3)}}, 2, nullptr, "ctag-1", "ctag-1"},
      {"503 then the cards", {{503, ""}, {207, book_of(3)}}, 2, nullptr, "ctag-2", "ctag-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    answers[std::string("REPORT ") + kBook] = c.script;
    auto pulled = pull(c.ctag);
    ASSERT_EQ(reports.size(), c.reports);
    EXPECT_NE(reports[0].find("prop-filter"), std::string::npos);
    if (c.reports > 1) {
      EXPECT_EQ(reports[1].find("prop-filter"), std::string::npos) << reports[1];
    }
    if (c.error_start != nullptr) {
      ASSERT_FALSE(pulled);
      EXPECT_TRUE(pulled.error().text.starts_with(c.error_start)) << pulled.error();
      EXPECT_EQ(q("SELECT ctag IS NULL FROM address_books WHERE account_id = 'acc' AND url = '/ab/u1/'"), "1");
      continue;
    }
    ASSERT_TRUE(pulled) << pulled.error();
    EXPECT_EQ(*pulled, 3u);
    EXPECT_EQ(q("SELECT group_concat(c.uid || '|' || c.display_name || '|' || c.etag || '|' || d.data1, ',') FROM "
                "(SELECT * FROM raw_contacts WHERE deleted = 0 ORDER BY uid) c JOIN raw_contacts_data d ON "
                "d.raw_contact_id = c.id"),
              "card-0|Person 0|\"e0\"|person0@example.org,card-1|Person 1|\"e1\"|person1@example.org,"
              "card-2|Person 2|\"e2\"|person2@example.org");
    EXPECT_EQ(q("SELECT COALESCE(ctag, '') FROM address_books WHERE account_id = 'acc' AND url = '/ab/u1/'"),
              c.stored_ctag);
  }
}

// The second query carries the filter the query must have, one that every card matches. A server may answer it for
// the book itself too, without address data, however it writes the book's href: that is no card, so a card the
// server no longer has still goes at the first pull that misses it.
TEST_F(CardDavBookPull, TheSecondQueryHasAnEmptyFilterAndTheBookItselfIsNoCard) {
  const std::string own_hrefs[] = {"/ab/u1/", "/ab/u1", "https://dav.example.com/ab/%751/"};
  int pass = 0;
  for (const auto& own : own_hrefs) {
    SCOPED_TRACE(own);
    const std::string book_itself = "<d:response><d:href>" + own +
                                    "</d:href><d:propstat><d:prop><d:getetag>\"book\"</d:getetag></d:prop><d:status>"
                                    "HTTP/1.1 200 OK</d:status></d:propstat><d:propstat><d:prop><k:address-data/>"
                                    "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat></d:response>";
    auto with_book = [&](int cards) {
      std::string xml = book_of(cards);
      return xml.insert(xml.find("<d:response>"), book_itself);
    };
    reports.clear();
    answers[std::string("REPORT ") + kBook] = {{500, ""}, {207, with_book(3)}, {500, ""}, {207, with_book(2)}};
    auto first = pull("ctag-" + std::to_string(++pass));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 3u);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[1].find("<card:filter test=\"anyof\"/>"), std::string::npos) << reports[1];
    EXPECT_EQ(reports[1].find("prop-filter"), std::string::npos) << reports[1];
    // The server removed card-2.
    auto second = pull("ctag-" + std::to_string(++pass));
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(q("SELECT group_concat(uid, ',') FROM (SELECT uid FROM raw_contacts WHERE deleted = 0 ORDER BY uid)"),
              "card-0,card-1");
    test::exec(pool, "DELETE FROM raw_contacts");
  }
}

TEST_F(CardDavBookPull, ACardTheStoreRefusesIsRolledBackAloneAndHoldsTheCtag) {
  // 250 cards: the refused one sits inside the first chunk of 200, another chunk follows.
  answers[std::string("REPORT ") + kBook] = {{207, book_of(250)}};
  // The card's contact row is written before its data rows, so this refusal comes half-way through its write.
  test::exec(pool,
             "CREATE TRIGGER refuse_one_card BEFORE INSERT ON raw_contacts_data "
             "WHEN (SELECT uid FROM raw_contacts WHERE id = NEW.raw_contact_id) = 'card-117' "
             "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  auto pulled = pull();
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(*pulled, 249u);
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'card-117'"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE address_book_id IN (SELECT id FROM address_books WHERE url = "
              "'/ab/u1/') AND deleted = 0"),
            "249");
  // Its neighbours in the chunk are whole: a data row and a search row each.
  for (const char* uid : {"card-116", "card-118", "card-0", "card-199", "card-249"}) {
    SCOPED_TRACE(uid);
    const std::string id = "(SELECT id FROM raw_contacts WHERE uid = '" + std::string(uid) + "')";
    EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts_data WHERE raw_contact_id = " + id), "1");
    EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts_keys WHERE raw_contact_id = " + id), "1");
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts_data"), "249");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts"), "249");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts WHERE email = 'person117@example.org'"), "0");
  // A failed card keeps the CTag unstored, so the next pass asks for the book again.
  EXPECT_EQ(q("SELECT ctag IS NULL FROM address_books WHERE account_id = 'acc' AND url = '/ab/u1/'"), "1");

  // Once the store takes it, the next pull writes it and stores the CTag.
  test::exec(pool, "DROP TRIGGER refuse_one_card");
  auto again = pull();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'card-117' AND deleted = 0"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts_data"), "250");
  EXPECT_EQ(q("SELECT ctag FROM address_books WHERE account_id = 'acc' AND url = '/ab/u1/'"), "ctag-1");
}

TEST_F(CardDavBookPull, ACardWhoseEndNamesAnotherComponentKeepsItsStoredCopyOutOfDate) {
  const std::string key = std::string("REPORT ") + kBook;
  answers[key] = {{207, book_of(2)}};
  ASSERT_TRUE(pull("ctag-1"));
  std::string theirs = book_of(2);
  const std::string name = "FN:Person 0\nEMAIL:person0@example.org\nEND:VCARD";
  theirs.replace(theirs.find(name), name.size(), "FN:Theirs\nEND:VCALENDAR");
  answers[key] = {{207, theirs}};
  ASSERT_TRUE(pull("ctag-2"));
  const auto row = [&](const char* uid) {
    return q("SELECT display_name || ' ' || out_of_date || ' ' || deleted FROM raw_contacts WHERE uid = '" +
             std::string(uid) + "'");
  };
  EXPECT_EQ(row("card-0"), "Person 0 1 0");
  EXPECT_EQ(row("card-1"), "Person 1 0 0");
  // A readable copy replaces it and the mark goes.
  std::string readable = book_of(2);
  readable.replace(readable.find(name), name.size(), "FN:Theirs\nEND:VCARD");
  answers[key] = {{207, readable}};
  ASSERT_TRUE(pull("ctag-3"));
  EXPECT_EQ(row("card-0"), "Theirs 0 0");
}

TEST_F(CardDavBookPull, ABookWhoseCtagIsUnchangedIsNotAskedFor) {
  answers[std::string("REPORT ") + kBook] = {{207, kOneCard}};
  auto first = pull("ctag-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, 1u);
  ASSERT_EQ(reports.size(), 1u);
  // The first read stores the version it was read under: the next pull of the unchanged book asks nothing more.
  const std::string rows = q("SELECT group_concat(id || updated_at) FROM raw_contacts");
  auto unchanged = pull("ctag-1");
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(*unchanged, 0u);
  EXPECT_EQ(reports.size(), 1u) << "no REPORT for an unchanged book";
  EXPECT_EQ(q("SELECT group_concat(id || updated_at) FROM raw_contacts"), rows);

  auto changed = pull("ctag-2");
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(q("SELECT ctag FROM address_books WHERE account_id = 'acc' AND url = '/ab/u1/'"), "ctag-2");
}

}  // namespace
}  // namespace brimlet::contacts::sync
