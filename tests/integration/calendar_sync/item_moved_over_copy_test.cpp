// Another client moves an item (a card, an event, a to-do) from one collection over the resource of the same name and UID in
// another, whose text is the one written last there. On a server whose collection version is a hash of the text
// written last, the collection moved into keeps the version the program stored, though the item under it now has
// another ETag. The only sign of it is the item that left the first collection: the program lists the other one
// once, takes the server's ETag, and an unchanged pass after that lists neither. With and without a change token
// stored, and with the item that moves out of date in the first collection (another client left it unreadable there,
// then put its text back), so that the first collection's pull reads it alone and finds it gone. The running program
// against the fake backend's DAV side, the fake playing the other client.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"
#include "integration/calendar_sync/undone_items.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using undone::ItemKind;

struct MoveCase {
  ItemKind kind;
  bool tokens;
  bool out_of_date;  // the item in the first collection held out of date when it moves
};
void PrintTo(const MoveCase& c, std::ostream* os) {
  *os << undone::kind_name(c.kind) << (c.tokens ? " with a token" : " without a token")
      << (c.out_of_date ? ", out of date" : "");
}

class ItemMovedOverCopy : public FakeDavProgram, public ::testing::WithParamInterface<MoveCase> {
 protected:
  ItemKind kind() const { return GetParam().kind; }
  bool card() const { return kind() == ItemKind::card; }
  // Where the item moves from and to; a calendar's name is never a segment every calendar's address holds.
  std::string from_name() const { return card() ? "book" : "from"; }
  std::string resource() const { return card() ? "sora.vcf" : "item.ics"; }
  Called pass() const { return undone::pass_of(*sandbox, account_id, kind()); }
  // The members of the collection of that name on the server: resource name -> {"etag", "data"}.
  Json members(const std::string& name) const {
    return card() ? fake.control("GET", "/__fake/dav/cards/state")["books"][name]
                  : fake.control("GET", "/__fake/dav/state")["calendars"][name]["resources"];
  }
  // A value of the item's live row in the collection of that id, "" while it has none.
  std::string row(const std::string& collection, const std::string& what) const {
    const std::string value = q("SELECT " + what + " FROM " + undone::table_of(kind()) + " WHERE uid = '" +
                                undone::uid_of(kind()) + "' AND deleted = 0 AND " +
                                (card() ? "address_book_id" : "calendar_id") + " = '" + collection + "'");
    return value == "<none>" ? "" : value;
  }
  // What the page's list shows of the item in that collection: "title etag state", "" when it is not listed.
  std::string listed(const std::string& collection) const {
    const std::string id = row(collection, "id");
    if (id.empty()) return "";
    return undone::shown_as(kind(), undone::listed_item(*sandbox, account_id, kind(), id),
                            row(collection, "COALESCE(etag, '-')"));
  }
  // The listings of a collection (a query, a change listing or a PROPFIND of its members) since the journal was
  // cleared.
  int listings(const std::string& name) const {
    const std::string path = (card() ? "/dav/cards/user/" : "/dav/home/user/") + name + "/";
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
  // The same item in both collections (an import into both), each one's text written last being the item's; both
  // pulled until the program lists the item in each. The collections' ids, from and to.
  std::pair<std::string, std::string> seed_both(const std::string& text) {
    const bool tokens = GetParam().tokens;
    sign_in(card());
    Json seeded = Json::array();
    for (const std::string& name : {from_name(), std::string("work")}) {
      Json c = {{"name", name}, {"displayname", name}, {"version_from", "last_written"}};
      const Json member = Json::array({{{"name", resource()}, {"data", text}}});
      if (card()) {
        c["sync_collection"] = tokens;
        c["cards"] = member;
      } else {
        if (tokens) c["sync_collection"] = {{"hold", 0}};
        c["components"] = Json::array({"VEVENT", "VTODO"});
        c["resources"] = member;
      }
      seeded.push_back(c);
    }
    std::string from, to;
    if (card()) {
      fake.control("POST", "/__fake/dav/cards/seed", {{"books", seeded}});
    } else {
      fake.control("POST", "/__fake/dav/seed", {{"calendars", seeded}});
      from = switch_on(from_name());
      to = switch_on("work");
    }
    const bool both = eventually([&] {
      (void)pass();
      if (card()) {
        from = book_id(from_name());
        to = book_id("work");
      }
      return !from.empty() && !to.empty() && !row(from, "id").empty() && !row(to, "id").empty();
    }, 30s);
    EXPECT_TRUE(both) << "the item was not listed in both collections";
    if (both && tokens) {
      const std::string table = card() ? "address_books" : "calendars";
      EXPECT_TRUE(eventually([&] {
        return q("SELECT COUNT(*) FROM " + table + " WHERE id IN ('" + from + "', '" + to +
                 "') AND dav_sync_token IS NOT NULL") == "2";
      }, 20s)) << "no change token was stored";
    }
    return {from, to};
  }
};

TEST_P(ItemMovedOverCopy, TheItemIsListedUnderTheServersEtagInTheCollectionItWasMovedTo) {
  const std::string uid = undone::uid_of(kind());
  const std::string text = undone::original_text(kind());
  const auto [from, to] = seed_both(text);
  ASSERT_FALSE(HasFailure());
  const std::string replaced = members("work")[resource()].value("etag", "");
  ASSERT_EQ(listed(to), "Standup " + replaced + " clean");
  if (GetParam().out_of_date) {
    const Json spoiled = fake.control("POST", "/__fake/dav/other", {{"uid", uid}, {"marker", "m1"}, {"unreadable", true}});
    ASSERT_TRUE(spoiled.value("found", false)) << spoiled.dump();
    ASSERT_EQ(spoiled.value("collection", ""), from_name()) << spoiled.dump();
    for (int n = 0; n < 2 && row(from, "out_of_date") != "1"; ++n) ASSERT_EQ(pass().code, 0);
    ASSERT_EQ(row(from, "dirty || ' ' || out_of_date"), "0 1");
    // The text both held, put back where it was: moved into the second collection it is the text written last there.
    const Json put_back = fake.control("POST", "/__fake/dav/other", {{"uid", uid}, {"text", text}});
    ASSERT_EQ(put_back.value("collection", ""), from_name()) << put_back.dump();
  }

  const Json moved = fake.control("POST", "/__fake/dav/other", {{"uid", uid}, {"move_to", "work"}});
  ASSERT_TRUE(moved.value("found", false)) << moved.dump();
  ASSERT_EQ(moved.value("collection", ""), "work") << moved.dump();
  const std::string etag = members("work")[resource()].value("etag", "");
  ASSERT_NE(etag, replaced) << "the move kept the ETag of the item it replaced";
  ASSERT_TRUE(members(from_name()).empty()) << members(from_name()).dump();

  const std::string expected = "Standup " + etag + " clean";
  for (int n = 0; n < 2 && listed(to) != expected; ++n) ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listed(to), expected);
  EXPECT_EQ(row(from, "id"), "") << "the item that left the first collection is still listed there";
  EXPECT_EQ(q(std::string("SELECT COUNT(*) FROM ") + undone::table_of(kind()) + " WHERE uid = '" + uid +
              "' AND deleted = 0"),
            "1");

  // Nothing changed since: the next pass lists neither collection.
  (void)pass();
  fake.clear_journal();
  ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listings("work"), 0) << "an unchanged collection was listed whole again";
  EXPECT_EQ(listings(from_name()), 0) << "an unchanged collection was listed whole again";
  EXPECT_EQ(listed(to), expected);
}

std::vector<MoveCase> move_cases() {
  std::vector<MoveCase> out;
  for (const ItemKind kind : {ItemKind::card, ItemKind::event, ItemKind::todo})
    for (const bool out_of_date : {false, true})
      for (const bool tokens : {false, true}) out.push_back({kind, tokens, out_of_date});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, ItemMovedOverCopy, ::testing::ValuesIn(move_cases()),
                         [](const ::testing::TestParamInfo<MoveCase>& info) {
                           return undone::kind_name(info.param.kind) +
                                  (info.param.tokens ? "WithToken" : "WithoutToken") +
                                  (info.param.out_of_date ? "OutOfDate" : "");
                         });

}  // namespace
}  // namespace brimlet::testing
