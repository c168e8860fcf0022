// Another client's undo of the user's edit, or restore of what the user deleted, brings the server back to a state
// whose collection version the program stored before its own write: on a server whose version is a hash of its
// members' ETags (each a hash of the text, as Radicale makes them) and on one whose version is a hash of the text
// last written. The program's own write makes that stored version stale, so the next pass lists the collection and
// takes the other client's copy; one listing per write, and an unchanged pass after it lists nothing. For an event,
// a to-do and a card, with and without a change token stored. A row the program knows it could not read (out of date)
// is read again by itself at each pass, whatever the version, and judged once it reads; a copy gone meanwhile is
// another client's delete. The running program against the fake backend's DAV side, the fake playing the other client.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "integration/calendar_sync/fake_dav_program.h"
#include "integration/calendar_sync/undone_items.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

using undone::ItemKind;
using undone::kind_name;
using undone::Undo;

struct Case {
  ItemKind kind;
  Undo undo;
  const char* version_from;
  bool tokens;
};

std::string name_of(const Case& c) {
  std::string out = kind_name(c.kind);
  out += c.undo == Undo::edit_put_back ? "EditPutBack" : "DeleteRestored";
  out += std::string(c.version_from) == "members" ? "_VersionOfMembers" : "_VersionOfLastWritten";
  out += c.tokens ? "_WithToken" : "_WithoutToken";
  return out;
}
void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c); }

// One item of a kind on the fake's DAV side, seeded by another client, and what the program lists of it.
class FakeDavItem : public FakeDavProgram {
 protected:
  virtual ItemKind kind() const = 0;
  const char* table() const { return undone::table_of(kind()); }
  std::string uid() const {
    if (!created_uid.empty()) return created_uid;
    return undone::uid_of(kind());
  }
  std::string original() const { return undone::original_text(kind()); }
  Called pass() const { return undone::pass_of(*sandbox, account_id, kind()); }
  // The item's one resource on the server: {"etag", "data"}, or null while it holds none.
  Json held() const {
    const Json members = kind() == ItemKind::card ? fake.control("GET", "/__fake/dav/cards/state")["books"]["book"]
                                              : server()["work"]["resources"];
    for (const auto& [name, member] : members.items()) return member;
    return nullptr;
  }
  std::string collection_row() const {
    return kind() == ItemKind::card ? q("SELECT id FROM address_books WHERE url LIKE '%/book/'")
                                : q("SELECT id FROM calendars WHERE url LIKE '%/work/'");
  }
  // One value of the item's row, "" while it has none.
  std::string row(const std::string& what) const {
    const std::string value =
        q(std::string("SELECT ") + what + " FROM " + table() + " WHERE uid = '" + uid() + "' AND deleted = 0");
    return value == "<none>" ? "" : value;
  }
  // What the user's list shows of the item: "title etag state", or "" when it is not listed.
  std::string listed() const {
    const std::string id = row("id");
    if (id.empty()) return "";
    return undone::shown_as(kind(), undone::listed_item(*sandbox, account_id, kind(), id), row("COALESCE(etag, '-')"));
  }
  Called edit(const std::string& title) const { return undone::edit_title(*sandbox, account_id, kind(), row("id"), title); }
  Called remove() const { return undone::remove_item(*sandbox, account_id, kind(), row("id")); }
  // The item's collection alone on the server, holding the item's original text (the version worded from
  // `version_from`, with a change token when `tokens`), pulled until the item is listed.
  void seed_item(const char* version_from, bool tokens) {
    const bool card = kind() == ItemKind::card;
    sign_in(card);
    const Json member = {{"name", card ? "sora.vcf" : "item.ics"}, {"data", original()}};
    if (card) {
      Json book = {{"name", "book"}, {"displayname", "Book"}, {"version_from", version_from},
                   {"cards", Json::array({member})}};
      if (tokens) book["sync_collection"] = true;
      ASSERT_FALSE(seed_book(book).empty());
    } else {
      Json work = {{"name", "work"}, {"displayname", "work"}, {"components", Json::array({"VEVENT", "VTODO"})},
                   {"version_from", version_from}, {"resources", Json::array({member})}};
      if (tokens) work["sync_collection"] = {{"hold", 0}};
      fake.control("POST", "/__fake/dav/seed", {{"calendars", Json::array({work})}});
      ASSERT_FALSE(switch_on().empty());
    }
    ASSERT_EQ(pass().code, 0);
    ASSERT_TRUE(eventually([&] { return !row("id").empty(); }, 20s));
  }
  // An empty collection of the item's kind alone on the server (a book that stamps every card it stores, REV and
  // PRODID, so that a card read back is never the text sent byte for byte), switched on and pulled: its id.
  std::string seed_empty_collection() {
    const bool card = kind() == ItemKind::card;
    sign_in(card);
    std::string id;
    if (card) {
      id = seed_book({{"name", "book"}, {"displayname", "Book"}, {"stamps_cards", true}});
    } else {
      fake.control("POST", "/__fake/dav/seed",
                   {{"calendars", {{{"name", "work"}, {"displayname", "work"},
                                    {"components", Json::array({"VEVENT", "VTODO"})}, {"resources", Json::array()}}}}});
      id = switch_on();
    }
    if (!id.empty()) {
      EXPECT_EQ(pass().code, 0);
    }
    return id;
  }
  // The user's create "Report" in `collection`, whose answer is lost though the server carried it out; sent again it
  // meets 412, and the read of the copy there is cut short (a text that does not read): listed refused by 412 and out
  // of date. The item's row id, "" when it did not come to that.
  std::string cut_create(const std::string& collection) {
    const bool card = kind() == ItemKind::card;
    const std::string members = card ? "/dav/cards/user/book/*" : "/dav/home/user/work/*";
    const std::string cut = card ? "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:"
                                 : std::string("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:") +
                                       (kind() == ItemKind::event ? "VEVENT" : "VTODO") + "\r\nUID:";
    fake.script(FakeMatch{.method = "PUT", .path = members}, {{.drop = true, .apply = true}});
    fake.script(FakeMatch{.method = "GET", .path = members},
                {{.status = 200,
                  .headers = {{"ETag", "\"cut\""}, {"Content-Type", card ? "text/vcard" : "text/calendar"}},
                  .body = cut}});
    Json request = {{"summary", "Report"}};
    if (kind() == ItemKind::event)
      request.update({{"calendar_id", collection}, {"dtstart", "2027-01-05T09:00:00Z"},
                      {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                      {"attendees", Json::array()}});
    else if (kind() == ItemKind::todo)
      request.update({{"calendar_id", collection}, {"due", "2027-01-05T09:00:00"}, {"priority", 0}});
    else
      request = {{"address_book_id", collection}, {"display_name", "Report"}, {"fields", Json::array()}};
    const char* command = kind() == ItemKind::event ? "create_event"
                          : kind() == ItemKind::todo ? "create_todo"
                                                     : "create_contact_cmd";
    const auto created = call(*sandbox, command, {{"accountId", account_id}, {"request", request}});
    EXPECT_EQ(created.code, 0) << created.value.dump();
    const std::string id = id_of(created);
    if (id.empty()) return "";
    created_uid = q(std::string("SELECT uid FROM ") + table() + " WHERE id = '" + id + "'");
    const bool held = eventually([&] { return row("out_of_date || ' ' || COALESCE(push_refused_status, '-')") == "1 412"; }, 20s);
    EXPECT_TRUE(held) << row("dirty || ' ' || COALESCE(push_status, '-') || ' ' || out_of_date") << "\n" << event_lines();
    return held ? id : "";
  }
  // The writes the program's requests carried out on the server so far.
  std::size_t program_writes() const {
    std::size_t n = 0;
    const Json history = fake.control("GET", "/__fake/dav/history");
    for (const auto& w : history["writes"]) n += w.value("who", "") == "client";
    return n;
  }
  // The multigets of the item's collection since the journal was cleared.
  int multigets() const {
    const std::string path = kind() == ItemKind::card ? "/dav/cards/user/book/" : "/dav/home/user/work/";
    int n = 0;
    for (const auto& r : fake.journal())
      n += r.path == path && r.method == "REPORT" && r.body.find("multiget") != std::string::npos;
    return n;
  }
  // The requests since the journal was cleared that list the item's collection: a query or change listing of it, or
  // a PROPFIND of its members.
  int listings() const {
    const std::string path = kind() == ItemKind::card ? "/dav/cards/user/book/" : "/dav/home/user/work/";
    int n = 0;
    for (const auto& r : fake.journal()) {
      if (r.path != path) continue;
      const bool report = r.method == "REPORT" && (r.body.find("multiget") == std::string::npos);
      bool depth_one = false;
      for (const auto& [name, value] : r.headers)
        if ((name == "Depth" || name == "depth") && value == "1") depth_one = true;
      if (report || (r.method == "PROPFIND" && depth_one)) ++n;
    }
    return n;
  }

  std::string created_uid;  // the item's UID when the user created it
};

class OwnWriteVersions : public FakeDavItem, public ::testing::WithParamInterface<Case> {
 protected:
  ItemKind kind() const override { return GetParam().kind; }
};

TEST_P(OwnWriteVersions, AnotherClientsUndoOfTheUsersWriteIsListedWithinTwoPasses) {
  const Case c = GetParam();
  const bool card = c.kind == ItemKind::card;
  ASSERT_NO_FATAL_FAILURE(seed_item(c.version_from, c.tokens));
  const std::string collection = collection_row();
  const std::string collection_table = card ? "address_books" : "calendars";
  if (c.tokens) {
    ASSERT_TRUE(eventually([&] {
      return q("SELECT COUNT(*) FROM " + collection_table + " WHERE id = '" + collection +
               "' AND dav_sync_token IS NOT NULL") == "1";
    }, 20s)) << "no change token was stored";
  }
  const std::string stored_version = q("SELECT ctag FROM " + collection_table + " WHERE id = '" + collection + "'");
  ASSERT_FALSE(stored_version.empty());

  if (c.undo == Undo::edit_put_back) {
    ASSERT_EQ(edit("Ours").code, 0);
    ASSERT_TRUE(eventually([&] { return row("dirty || ' ' || COALESCE(push_status, '-')") != "1 pending" &&
                                        held().value("data", "").find("Ours") != std::string::npos &&
                                        row("COALESCE(etag, '')") == held().value("etag", ""); }, 20s))
        << row("dirty || ' ' || COALESCE(push_status, '-')") << " " << held().dump();
    const Json undone = fake.control("POST", "/__fake/dav/other",
                                     {{"uid", uid()}, {"text", original()}, {"if_match", held().value("etag", "")}});
    ASSERT_TRUE(undone.value("found", false)) << undone.dump();
    ASSERT_FALSE(undone.contains("refused")) << undone.dump();
  } else {
    ASSERT_EQ(remove().code, 0);
    ASSERT_TRUE(eventually([&] { return held().is_null(); }, 20s)) << held().dump();
    ASSERT_TRUE(eventually([&] { return row("id").empty(); }, 20s));
    const Json restored = fake.control("POST", "/__fake/dav/other", {{"uid", uid()}, {"restore", true}});
    ASSERT_TRUE(restored.value("found", false)) << restored.dump();
  }
  // The server is back at the version stored before the user's write: only that write tells the pull to look.
  if (!card) {
    ASSERT_EQ(server()["work"].value("ctag", ""), stored_version);
  }

  const std::string expected = "Standup " + held().value("etag", "?") + " clean";
  for (int n = 0; n < 2 && listed() != expected; ++n) ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(row("COUNT(*)"), "1");

  // Nothing changed since: the next pass lists nothing.
  (void)pass();
  fake.clear_journal();
  ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listings(), 0) << "an unchanged collection was listed";
  EXPECT_EQ(listed(), expected);
}

std::vector<Case> cases() {
  std::vector<Case> out;
  for (const ItemKind kind : {ItemKind::event, ItemKind::todo, ItemKind::card})
    for (const Undo undo : {Undo::edit_put_back, Undo::delete_restored})
      for (const char* version_from : {"members", "last_written"})
        for (const bool tokens : {false, true}) out.push_back({kind, undo, version_from, tokens});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, OwnWriteVersions, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return name_of(info.param); });

// A create whose answer was lost meets 412 when it is sent again, and the read of the copy there is cut short: the
// item is listed refused by 412 and out of date. Once that copy reads, with no change of the collection since, the
// next passes read it by itself, find the user's own text, and list the item clean, once.
class CreateOverCutCopy : public FakeDavItem, public ::testing::WithParamInterface<ItemKind> {
 protected:
  ItemKind kind() const override { return GetParam(); }
};

TEST_P(CreateOverCutCopy, IsListedCleanOnceWhenTheCopyReadsAgain) {
  const std::string collection = seed_empty_collection();
  ASSERT_FALSE(collection.empty());
  const std::string id = cut_create(collection);
  ASSERT_FALSE(id.empty());
  ASSERT_NE(held(), nullptr);
  const std::string etag = held().value("etag", "");

  const std::string expected = "Report " + etag + " clean";
  for (int n = 0; n < 2 && listed() != expected; ++n) ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(row("out_of_date"), "0");
  const char* in_collection = kind() == ItemKind::card ? "address_book_id" : "calendar_id";
  EXPECT_EQ(q(std::string("SELECT COUNT(*) FROM ") + table() + " WHERE " + in_collection + " = '" + collection +
              "' AND deleted = 0"),
            "1");
  const Json members = kind() == ItemKind::card ? fake.control("GET", "/__fake/dav/cards/state")["books"]["book"]
                                                : server()["work"]["resources"];
  EXPECT_EQ(members.size(), 1u) << members.dump();
}

// Another client writes over that copy before it reads: once it reads, the other client's copy wins, the row holds
// it clean under its ETag, and the user is told of the 412.
TEST_P(CreateOverCutCopy, AnotherClientsCopyWinsAndIsToldWhenItReads) {
  const std::string collection = seed_empty_collection();
  ASSERT_FALSE(collection.empty());
  const std::string id = cut_create(collection);
  ASSERT_FALSE(id.empty());
  const Json theirs = fake.control("POST", "/__fake/dav/other", {{"uid", uid()}, {"marker", "theirs"}});
  ASSERT_TRUE(theirs.value("found", false)) << theirs.dump();
  const std::string etag = held().value("etag", "");

  const std::string expected = "Report " + etag + " clean";
  for (int n = 0; n < 2 && listed() != expected; ++n) {
    const auto passed = pass();
    ASSERT_EQ(passed.code, 0) << passed.value.dump();
  }
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(row("out_of_date || ' ' || (instr(" + std::string(kind() == ItemKind::card ? "vcard_data" : "ical_data") +
                ", 'X-FAULT-OTHER:theirs') > 0)"),
            "0 1");
  const bool card = kind() == ItemKind::card;
  const auto conflicts_told = [&] {
    int n = 0;
    for (const auto& e : testing::event_lines(*events))
      n += e.value("event", "") == (card ? "db:contact_sync_failed" : "db:calendar_sync_failed") &&
           e["payload"].value(card ? "contact_id" : "resource_id", "") == id && e["payload"].value("status", 0) == 412;
    return n;
  };
  // The 412 of the cut create's own push, then the conflict once the copy read.
  EXPECT_TRUE(eventually([&] { return conflicts_told() >= 2; }, 10s)) << event_lines();
  EXPECT_EQ(held().value("etag", ""), etag) << "the other client's copy was written over";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CreateOverCutCopy, ::testing::Values(ItemKind::event, ItemKind::todo, ItemKind::card),
                         [](const ::testing::TestParamInfo<ItemKind>& info) { return kind_name(info.param); });

// A row out of date whose copy another client then deletes: after the next passes it is as after another client's
// delete, and nothing is sent. A clean row whose copy another client made unreadable goes with the copy; the user's
// create held over a copy whose read was cut stays listed with the user's text and its 412, no longer out of date,
// and is not sent again until the user's next change.
enum class OutOfDate { unreadable_copy, held_create };
struct GoneCase {
  ItemKind kind;
  OutOfDate how;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << kind_name(c.kind); }

class OutOfDateGone : public FakeDavItem, public ::testing::WithParamInterface<GoneCase> {
 protected:
  ItemKind kind() const override { return GetParam().kind; }
};

TEST_P(OutOfDateGone, IsTakenAsAnotherClientsDeleteAndNothingIsSent) {
  const bool held_create = GetParam().how == OutOfDate::held_create;
  std::string kept_title;
  if (held_create) {
    const std::string collection = seed_empty_collection();
    ASSERT_FALSE(collection.empty());
    ASSERT_FALSE(cut_create(collection).empty());
    fake.clear_scripts();
  } else {
    ASSERT_NO_FATAL_FAILURE(seed_item("members", false));
    const Json spoiled = fake.control("POST", "/__fake/dav/other", {{"uid", uid()}, {"marker", "m1"}, {"unreadable", true}});
    ASSERT_TRUE(spoiled.value("found", false)) << spoiled.dump();
    for (int n = 0; n < 2 && row("out_of_date") != "1"; ++n) ASSERT_EQ(pass().code, 0);
    ASSERT_EQ(row("dirty || ' ' || out_of_date"), "0 1");
  }
  const Json removed = fake.control("POST", "/__fake/dav/other", {{"uid", uid()}, {"remove", true}});
  ASSERT_TRUE(removed.value("found", false)) << removed.dump();
  ASSERT_EQ(held(), nullptr);
  const std::size_t writes_before = program_writes();

  if (held_create) {
    for (int n = 0; n < 2 && row("out_of_date") != "0"; ++n) ASSERT_EQ(pass().code, 0);
    EXPECT_EQ(row("dirty || ' ' || out_of_date || ' ' || COALESCE(push_refused_status, '-')"), "1 0 412");
    EXPECT_EQ(listed(), "Report - refused");
  } else {
    for (int n = 0; n < 2 && !row("id").empty(); ++n) ASSERT_EQ(pass().code, 0);
    EXPECT_EQ(row("COUNT(*)"), "0");
    EXPECT_EQ(listed(), "");
  }
  ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(program_writes(), writes_before) << fake.control("GET", "/__fake/dav/history").dump();
  EXPECT_EQ(held(), nullptr);
}

std::vector<GoneCase> gone_cases() {
  std::vector<GoneCase> out;
  for (const ItemKind kind : {ItemKind::event, ItemKind::todo, ItemKind::card})
    for (const OutOfDate how : {OutOfDate::unreadable_copy, OutOfDate::held_create}) out.push_back({kind, how});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Cases, OutOfDateGone, ::testing::ValuesIn(gone_cases()),
                         [](const ::testing::TestParamInfo<GoneCase>& info) {
                           return kind_name(info.param.kind) +
                                  (info.param.how == OutOfDate::held_create ? "HeldCreate" : "UnreadableCopy");
                         });

// A member another client left in a form the program cannot read, with the collection unchanged since: each pass
// reads that member alone (one multiget), never the whole collection.
class UnreadableMemberAlone : public FakeDavItem, public ::testing::WithParamInterface<ItemKind> {
 protected:
  ItemKind kind() const override { return GetParam(); }
};

TEST_P(UnreadableMemberAlone, IsReadByItselfAtEachUnchangedPass) {
  ASSERT_NO_FATAL_FAILURE(seed_item("members", true));
  const Json spoiled = fake.control("POST", "/__fake/dav/other", {{"uid", uid()}, {"marker", "m1"}, {"unreadable", true}});
  ASSERT_TRUE(spoiled.value("found", false)) << spoiled.dump();
  for (int n = 0; n < 2 && row("out_of_date") != "1"; ++n) ASSERT_EQ(pass().code, 0);
  ASSERT_EQ(row("dirty || ' ' || out_of_date"), "0 1");
  (void)pass();
  for (int n = 0; n < 2; ++n) {
    fake.clear_journal();
    ASSERT_EQ(pass().code, 0);
    EXPECT_EQ(listings(), 0) << "pass " << n << " listed the collection whole";
    EXPECT_EQ(multigets(), 1) << "pass " << n << " did not read the unreadable member by itself";
  }
  EXPECT_EQ(row("dirty || ' ' || out_of_date"), "0 1");
}

// Another client's edit, then every read of it cut before its UID line (a relay cutting them): the server still lists
// the member, so its rows stay, out of date, pass after pass; once it reads whole the other client's text is listed,
// clean.
class CutBeforeItsUid : public FakeDavItem, public ::testing::WithParamInterface<ItemKind> {
 protected:
  ItemKind kind() const override { return GetParam(); }
};

TEST_P(CutBeforeItsUid, KeepsItsRowsUntilItReadsWhole) {
  ASSERT_NO_FATAL_FAILURE(seed_item("members", true));
  const Json edited = fake.control("POST", "/__fake/dav/other", {{"uid", uid()}, {"marker", "m1"}});
  ASSERT_TRUE(edited.value("found", false)) << edited.dump();
  const Json cut = fake.control("POST", "/__fake/dav/other", {{"uid", uid()}, {"cut_reads", "before_uid"}});
  ASSERT_TRUE(cut.value("found", false)) << cut.dump();
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(pass().code, 0);
    ASSERT_EQ(row("dirty || ' ' || out_of_date"), "0 1") << "pass " << n << ": the rows of a member still listed went";
  }
  const Json whole = fake.control("POST", "/__fake/dav/other", {{"uid", uid()}, {"cut_reads", false}});
  ASSERT_TRUE(whole.value("found", false)) << whole.dump();
  const std::string expected = "Standup " + held().value("etag", "?") + " clean";
  for (int n = 0; n < 2 && listed() != expected; ++n) ASSERT_EQ(pass().code, 0);
  EXPECT_EQ(listed(), expected);
  EXPECT_EQ(row("out_of_date"), "0");
  EXPECT_NE(row("COALESCE(ical_data, '')").find("X-FAULT-OTHER:m1"), std::string::npos) << "the other client's text is not the one stored";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CutBeforeItsUid, ::testing::Values(ItemKind::event, ItemKind::todo),
                         [](const ::testing::TestParamInfo<ItemKind>& info) { return kind_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableMemberAlone, ::testing::Values(ItemKind::event, ItemKind::todo, ItemKind::card),
                         [](const ::testing::TestParamInfo<ItemKind>& info) { return kind_name(info.param); });

}  // namespace
}  // namespace brimlet::testing
