// Another client moves a card from one address book over the card of the same name and UID in another, whose text
// is the one written last there. On a server whose book version is a hash of the text written last, the book moved
// into keeps the version the program stored, though the card under it now has another ETag. The only sign of it is
// the card that left the first book: the program lists the other book once, takes the server's ETag, and an unchanged
// pass after that lists neither book. With and without a change token stored for the books, and with the card that
// moves out of date in the first book (another client left it unreadable there, then put its text back), so that
// the first book's pull reads it alone and finds it gone. The running program against the fake backend's DAV side,
// the fake playing the other client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"
#include "integration/calendar_sync/undone_items.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct MoveCase {
  bool tokens;
  bool out_of_date;  // the card in the first book held out of date when it moves
};
void PrintTo(const MoveCase& c, std::ostream* os) {
  *os << (c.tokens ? "with a token" : "without a token") << (c.out_of_date ? ", out of date" : "");
}

class CardMovedOverCopy : public FakeDavProgram, public ::testing::WithParamInterface<MoveCase> {
 protected:
  Called pass() const { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); }
  Json books() const { return fake.control("GET", "/__fake/dav/cards/state")["books"]; }
  // A value of the card's live row in the book of that id, "" while it has none.
  std::string row(const std::string& book, const std::string& what) const {
    const std::string value = q("SELECT " + what + " FROM raw_contacts WHERE uid = 'sora' AND deleted = 0 AND "
                                "address_book_id = '" + book + "'");
    return value == "<none>" ? "" : value;
  }
  // What the page's list shows of the card in that book: "name etag state", "" when it is not listed.
  std::string listed(const std::string& book) const {
    const std::string id = row(book, "id");
    if (id.empty()) return "";
    return undone::shown_as(undone::ItemKind::card,
                            undone::listed_item(*sandbox, account_id, undone::ItemKind::card, id),
                            row(book, "COALESCE(etag, '-')"));
  }
  // The listings of a book (a query, a change listing or a PROPFIND of its members) since the journal was cleared.
  int listings(const std::string& name) const {
    const std::string path = "/dav/cards/user/" + name + "/";
    int n = 0;
    for (const auto& r : fake.journal()) {
      if (r.path != path) continue;
      bool depth_one = false;
      for (const auto& [header, value] : r.headers)
        if ((header == "Depth" || header == "depth") && value == "1") depth_one = true;
      n += (r.method == "REPORT" && r.body.find("multiget") == std::string::npos) ||
           (r.method == "PROPFIND" && depth_one);
    }
    return n;
  }
};

TEST_P(CardMovedOverCopy, TheCardIsListedUnderTheServersEtagInTheBookItWasMovedTo) {
  sign_in(true);
  // The same card in two books (an import into both), each book's text written last being that card's.
  const std::string text = undone::original_text(undone::ItemKind::card);
  const bool tokens = GetParam().tokens;
  Json books_seeded = Json::array();
  for (const char* name : {"book", "work"})
    books_seeded.push_back({{"name", name}, {"displayname", name}, {"version_from", "last_written"},
                            {"sync_collection", tokens}, {"cards", Json::array({{{"name", "sora.vcf"}, {"data", text}}})}});
  fake.control("POST", "/__fake/dav/cards/seed", {{"books", books_seeded}});
  std::string from, to;
  ASSERT_TRUE(eventually([&] {
    (void)pass();
    from = book_id("book");
    to = book_id("work");
    return !from.empty() && !to.empty() && !row(from, "id").empty() && !row(to, "id").empty();
  }, 30s)) << "the card was not listed in both books";
  if (tokens) {
    ASSERT_TRUE(eventually([&] {
      return q("SELECT COUNT(*) FROM address_books WHERE id IN ('" + from + "', '" + to +
               "') AND dav_sync_token IS NOT NULL") == "2";
    }, 20s)) << "no change token was stored";
  }
  const std::string replaced = books()["work"]["sora.vcf"].value("etag", "");
  ASSERT_EQ(listed(to), "Standup " + replaced + " clean");
  if (GetParam().out_of_date) {
    const Json spoiled = fake.control("POST", "/__fake/dav/other", {{"uid", "sora"}, {"marker", "m1"}, {"unreadable", true}});
    ASSERT_TRUE(spoiled.value("found", false)) << spoiled.dump();
    ASSERT_EQ(spoiled.value("collection", ""), "book") << spoiled.dump();
    for (int n = 0; n < 2 && row(from, "out_of_date") != "1"; ++n) ASSERT_EQ(pass().code, 0);
    ASSERT_EQ(row(from, "dirty || ' ' || out_of_date"), "0 1");
    // The text both books held, put back where it was: moved into the second book it is the text written last there.
    const Json put_back = fake.control("POST", "/__fake/dav/other", {{"uid", "sora"}, {"text", text}});
    ASSERT_EQ(put_back.value("collection", ""), "book") << put_back.dump();
  }

  const Json moved = fake.control("POST", "/__fake/dav/other", {{"uid", "sora"}, {"move_to", "work"}});
  ASSERT_TRUE(moved.value("found", false)) << moved.dump();
  ASSERT_EQ(moved.value("collection", ""), "work") << moved.dump();
  const std::string etag = books()["work"]["sora.vcf"].value("etag", "");
  ASSERT_NE(etag, replaced) << "the move kept the ETag of the card it replaced";
  ASSERT_TRUE(books()["book"].empty()) << books().dump();

  const std::string expected = "Standup " + etag + " clean";
  for (int n = 0; n < 2 && listed(to) != expected; ++n) ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listed(to), expected);
  EXPECT_EQ(row(from, "id"), "") << "the card that left the first book is still listed there";
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'sora' AND deleted = 0"), "1");

  // Nothing changed since: the next pass lists neither book.
  (void)pass();
  fake.clear_journal();
  ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listings("work"), 0) << "an unchanged book was listed whole again";
  EXPECT_EQ(listings("book"), 0) << "an unchanged book was listed whole again";
  EXPECT_EQ(listed(to), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CardMovedOverCopy,
                         ::testing::Values(MoveCase{false, false}, MoveCase{true, false}, MoveCase{false, true},
                                           MoveCase{true, true}),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
                           return std::string(info.param.tokens ? "WithToken" : "WithoutToken") +
                                  (info.param.out_of_date ? "OutOfDate" : "");
                         });

}  // namespace
}  // namespace brimlet::testing
