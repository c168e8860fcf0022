// The push machine's steps as tables, without sockets: what a 412 means once the server's copy is read back, and
// how the texts without an answer are kept.
#include "caldav/push_machine.h"

#include <gtest/gtest.h>

namespace brimlet::caldav::push_machine {
namespace {

using Kind = Judgement::Kind;
using Read = CopyRead::Kind;

std::string event(std::string_view summary) {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:" + std::string(summary) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

TEST(PushMachineTest, WhatA412MeansOnceTheCopyIsRead) {
  const std::string sent = event("v3");
  const std::vector<std::string> unanswered{event("v1"), event("v2")};
  const auto readable = [](std::string_view text) { return text.find("END:VCALENDAR") != std::string_view::npos; };
  const std::optional<std::string> tag("\"s\"");
  const struct {
    const char* name;
    CopyRead read;
    Judgement expected;
  } cases[] = {
      {"the text being sent", {Read::whole, tag, sent}, {Kind::landed, tag, 0}},
      {"the text being sent, folded otherwise",
       {Read::whole, tag, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:v\r\n 3\r\nUID:u\r\nEND:VEVENT\r\nEND:VCALENDAR"},
       {Kind::landed, tag, 0}},
      {"the older unanswered text", {Read::whole, tag, event("v1")}, {Kind::over_own, tag, 0}},
      {"the newer unanswered text", {Read::whole, tag, event("v2")}, {Kind::over_own, tag, 1}},
      {"another client's readable copy", {Read::whole, tag, event("theirs")}, {Kind::conflict, tag, 0}},
      {"another copy that cannot be read", {Read::whole, tag, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\n"},
       {Kind::out_of_date, tag, 0}},
      {"our text without an ETag", {Read::whole, std::nullopt, event("v1")}, {Kind::undecided, std::nullopt, 0}},
      {"another copy without an ETag", {Read::whole, std::nullopt, event("theirs")}, {Kind::undecided, std::nullopt, 0}},
      {"a failed or cut read", {Read::failed, std::nullopt, {}}, {Kind::undecided, std::nullopt, 0}},
      {"nothing there", {Read::missing, std::nullopt, {}}, {Kind::gone, std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_after_412(c.read, sent, unanswered, readable), c.expected);
  }
  // Without a way to read the copy, another one is taken as it comes: a conflict.
  EXPECT_EQ(judge_after_412({Read::whole, tag, "garbage"}, sent, unanswered, {}).kind, Kind::conflict);
}

// A server may set properties of what it stores: a calendar's PRODID, a card's REV and PRODID. A copy that differs
// from ours only in them is ours; any other difference, and a card's stamps on a calendar text, tell another
// client's copy.
TEST(PushMachineTest, ACopyTheServerStampedIsStillOurs) {
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Ours//EN\r\nUID:u\r\nFN:Sora\r\nEND:VCARD\r\n";
  const std::string calendar = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Ours//EN\r\nBEGIN:VEVENT\r\nUID:u\r\n"
                               "DTSTAMP:20270102T101500Z\r\nSUMMARY:v1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const auto swapped = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const auto in_calendar = [&](std::string_view from, std::string_view to) { return swapped(calendar, from, to); };
  const std::optional<std::string> tag("\"s\"");
  const struct {
    const char* name;
    std::string sent;
    std::string found;
    TextKind kind;
    Kind expected;
  } cases[] = {
      {"a card: REV added, PRODID replaced", card,
       "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Sora\r\nPRODID:-//Server//EN\r\nREV:20270102T101500Z\r\nEND:VCARD\r\n",
       TextKind::card, Kind::landed},
      {"a card: REV with a parameter and a group, PRODID dropped", card,
       "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Sora\r\nitem1.rev;VALUE=timestamp:20270102T101500Z\r\nEND:VCARD\r\n",
       TextKind::card, Kind::landed},
      {"a card: REV added and the name changed", card,
       "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Sora Lee\r\nREV:20270102T101500Z\r\nEND:VCARD\r\n",
       TextKind::card, Kind::conflict},
      {"a card: a REVIEW property is no REV", card,
       "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Ours//EN\r\nUID:u\r\nFN:Sora\r\nREVIEW:1\r\nEND:VCARD\r\n",
       TextKind::card, Kind::conflict},
      {"a calendar: PRODID replaced", calendar, in_calendar("PRODID:-//Ours//EN", "PRODID:-//Fake DAV//Stored//EN"),
       TextKind::calendar, Kind::landed},
      {"a calendar: PRODID added where ours had none", in_calendar("PRODID:-//Ours//EN\r\n", ""), calendar,
       TextKind::calendar, Kind::landed},
      {"a calendar: PRODID dropped, lower-case and folded", in_calendar("PRODID:-//Ours//EN", "prodid:-//Ou\r\n rs//EN"),
       in_calendar("PRODID:-//Ours//EN\r\n", ""), TextKind::calendar, Kind::landed},
      {"a calendar: PRODID replaced and the summary changed", calendar,
       swapped(in_calendar("PRODID:-//Ours//EN\r\n", ""), "SUMMARY:v1", "SUMMARY:v2"),
       TextKind::calendar, Kind::conflict},
      {"a calendar: DTSTAMP is the writer's own", calendar,
       in_calendar("DTSTAMP:20270102T101500Z", "DTSTAMP:20270102T111500Z"), TextKind::calendar, Kind::conflict},
      {"a calendar: a REV is no stamp of its server", calendar,
       in_calendar("END:VEVENT", "REV:20270102T101500Z\r\nEND:VEVENT"), TextKind::calendar, Kind::conflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_after_412({Read::whole, tag, c.found}, c.sent, {}, {}, c.kind).kind, c.expected);
  }
  // An unanswered text of ours, stamped by the server, is ours too.
  const std::string earlier = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Sora Kim\r\nEND:VCARD\r\n";
  const std::string stamped = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Sora Kim\r\nREV:20270102T101500Z\r\nEND:VCARD\r\n";
  EXPECT_EQ(judge_after_412({Read::whole, tag, stamped}, card, {earlier}, {}, TextKind::card),
            (Judgement{Kind::over_own, tag, 0}));
  const std::string v2 = in_calendar("SUMMARY:v1", "SUMMARY:v2");
  EXPECT_EQ(judge_after_412({Read::whole, tag, in_calendar("PRODID:-//Ours//EN", "PRODID:-//Server//EN")}, v2,
                            {calendar}, {}, TextKind::calendar),
            (Judgement{Kind::over_own, tag, 0}));
}

// What a row becomes after a 412's verdict, whichever path met it: a table of verdict and row in, row out.
TEST(PushMachineTest, TheRowsAfterAVerdict) {
  const std::optional<std::string> none;
  const std::optional<std::int64_t> no_status;
  const std::optional<std::int64_t> status_412(412);
  const std::optional<std::string> base("\"e1\""), theirs("\"e7\""), failed("failed_transient"),
      pending("pending"), won("failed_conflict"), refused("failed_refused");
  const RowPush edited{true, none, base, pending, no_status, false};  // an unsent edit based on e1
  const RowPush clean{false, base, none, std::optional<std::string>("ok"), no_status, false};
  const RowPush created{true, none, none, failed, no_status, false};  // a create never answered
  const RowPush held{true, none, base, refused, status_412, true};  // held already over an unreadable copy
  using V = Verdict::Kind;
  const struct {
    const char* name;
    Verdict verdict;
    RowPush in;
    RowPush out;
  } cases[] = {
      // The copy read is stored with the verdict: the row is that copy, clean under its ETag.
      {"an edit loses to a copy read", {V::server_won, theirs}, edited, {false, theirs, none, won, no_status, false}},
      {"a create loses to a copy read", {V::server_won, theirs}, created, {false, theirs, none, won, no_status, false}},
      {"an out-of-date row loses to a copy read", {V::server_won, theirs}, held, {false, theirs, none, won, no_status, false}},
      // Known only by the refusal: no ETag, and the version the edit was based on stays its last known one.
      {"an edit loses to a copy not read", {V::server_won, none}, edited, {false, none, base, won, no_status, false}},
      {"a clean row loses to a copy not read", {V::server_won, none}, clean, {false, none, base, won, no_status, false}},
      // An unreadable copy: the base stays, the row is out of date, an unsent edit is held as refused by the 412.
      {"an edit meets an unreadable copy", {V::unreadable_copy, none}, edited, {true, none, base, refused, status_412, true}},
      {"a create meets an unreadable copy", {V::unreadable_copy, none}, created, {true, none, none, refused, status_412, true}},
      {"a clean row meets an unreadable copy", {V::unreadable_copy, none}, clean,
       {false, base, none, std::optional<std::string>("ok"), no_status, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_rows(c.verdict, c.in), (RowsNext{c.out, true}));
  }
}

TEST(PushMachineTest, TheUnansweredTextsOfOneResource) {
  using Texts = std::vector<std::string>;
  // Every text sent joins the ones before it, once; a second cut keeps both.
  EXPECT_EQ(with_sent({}, "a"), Texts{"a"});
  EXPECT_EQ(with_sent({"a"}, "b"), (Texts{"a", "b"}));
  EXPECT_EQ(with_sent({"a", "b"}, "a"), (Texts{"b", "a"}));
  // Bounded in total: the oldest goes first.
  Texts many;
  for (std::size_t i = 0; i < kUnansweredKept + 3; ++i) many = with_sent(many, std::to_string(i));
  ASSERT_EQ(many.size(), kUnansweredKept);
  EXPECT_EQ(many.front(), "3");
  EXPECT_EQ(many.back(), std::to_string(kUnansweredKept + 2));
}

TEST(PushMachineTest, AnInFlightMarkHoldsOnlyForTheProcessThatWroteIt) {
  EXPECT_TRUE(in_flight_mark_holds(59, false, 60));
  EXPECT_FALSE(in_flight_mark_holds(60, false, 60));
  EXPECT_FALSE(in_flight_mark_holds(1, true, 60));
  EXPECT_FALSE(in_flight_mark_holds(0, false, 0));
}

// Which copy an edit follows when its item is gone from its address: only its own base or a text of ours, directly
// in a collection the user syncs, never another client's copy of the same UID. Calendars and address books alike.
TEST(PushMachineTest, AMovedItemIsFollowedOnlyToItsBaseOrATextOfOurs) {
  using client::DavResource;
  const std::string base_url = "https://dav.test";
  const auto todo = [](std::string_view uid, std::string_view summary) {
    return "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:" + std::string(uid) + "\r\nSUMMARY:" + std::string(summary) +
           "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  };
  const auto card = [](std::string_view uid, std::string_view name) {
    return "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + std::string(uid) + "\r\nFN:" + std::string(name) + "\r\nEND:VCARD\r\n";
  };
  const auto holds_u = [](std::string_view text) { return text.find("\r\nUID:u\r\n") != std::string_view::npos; };
  const std::vector<std::pair<std::string, std::string>> synced{{"to", "https://dav.test/home/to/"},
                                                                {"book", "https://dav.test/cards/book"}};
  const std::vector<std::string> unanswered{todo("u", "sent, unanswered"), card("u", "Sent Unanswered")};
  const std::string old_href = "/home/from/u.ics";
  const struct {
    const char* name;
    DavResource found;
    std::optional<std::string> expected;  // the collection followed into
  } cases[] = {
      {"the base version, moved", {"/home/to/u.ics", "\"b\"", todo("u", "base")}, "to"},
      {"a text of ours whose answer never came", {"/home/to/x.ics", "\"n\"", todo("u", "sent, unanswered")}, "to"},
      {"ours, folded otherwise by the server",
       {"/home/to/x.ics", "\"n\"", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nSUMMARY:sent, un\r\n answered\r\nUID:u\r\nEND:VTODO\r\nEND:VCALENDAR"},
       "to"},
      {"a card's base version, in a book without a trailing slash", {"/cards/book/u.vcf", "\"b\"", card("u", "Base")}, "book"},
      {"a card of ours whose answer never came", {"/cards/book/u.vcf", "\"n\"", card("u", "Sent Unanswered")}, "book"},
      {"ours, under the server's PRODID",
       {"/home/to/x.ics", "\"n\"", "BEGIN:VCALENDAR\r\nPRODID:-//Server//EN\r\nBEGIN:VTODO\r\nUID:u\r\n"
                                  "SUMMARY:sent, unanswered\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"},
       "to"},
      {"a card of ours under the server's REV",
       {"/cards/book/u.vcf", "\"n\"", "BEGIN:VCARD\r\nVERSION:4.0\r\nREV:20270102T101500Z\r\nUID:u\r\n"
                                     "FN:Sent Unanswered\r\nEND:VCARD\r\n"},
       "book"},
      {"a calendar text under a card's REV",
       {"/home/to/x.ics", "\"n\"", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:u\r\nREV:20270102T101500Z\r\n"
                                  "SUMMARY:sent, unanswered\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"},
       std::nullopt},
      {"another client's version", {"/home/to/u.ics", "\"t\"", todo("u", "theirs")}, std::nullopt},
      {"another client's card", {"/cards/book/u.vcf", "\"t\"", card("u", "Theirs")}, std::nullopt},
      {"another UID", {"/home/to/v.ics", "\"b\"", todo("v", "base")}, std::nullopt},
      {"a collection the user does not sync", {"/home/other/u.ics", "\"b\"", todo("u", "base")}, std::nullopt},
      {"below a synced collection, not in it", {"/home/to/deeper/u.ics", "\"b\"", todo("u", "base")}, std::nullopt},
      {"still at the old address", {old_href, "\"b\"", todo("u", "base")}, std::nullopt},
      {"a name that climbs out of the collection", {"/home/to/..", "\"b\"", todo("u", "base")}, std::nullopt},
      {"without an ETag", {"/home/to/u.ics", std::nullopt, todo("u", "base")}, std::nullopt},
      {"without its text", {"/home/to/u.ics", "\"b\"", std::nullopt}, std::nullopt},
  };
  const auto kind_of = [](const DavResource& r) {
    return r.data && r.data->starts_with("BEGIN:VCARD") ? TextKind::card : TextKind::calendar;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto chosen = moved_copy_to_follow({c.found}, holds_u, old_href, std::string("\"b\""), unanswered, synced,
                                             base_url, kind_of(c.found));
    ASSERT_EQ(chosen.has_value(), c.expected.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->collection_id, *c.expected);
      EXPECT_EQ(chosen->resource, c.found);
    }
  }
  // Without a base version, only a text of ours is followed.
  const DavResource base{"/home/to/u.ics", "\"b\"", todo("u", "base")};
  EXPECT_FALSE(
      moved_copy_to_follow({base}, holds_u, old_href, std::nullopt, unanswered, synced, base_url, TextKind::calendar));
  // Of several copies, the one that is ours.
  const DavResource theirs{"/home/to/t.ics", "\"t\"", todo("u", "theirs")};
  const auto chosen = moved_copy_to_follow({theirs, base}, holds_u, old_href, std::string("\"b\""), {}, synced,
                                           base_url, TextKind::calendar);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->resource, base);
}

// With no copy of ours to follow, the one copy of the UID elsewhere, whoever wrote it, is the item another client
// moved: it is judged there, but only when every synced collection answered and no second copy makes it unsure.
TEST(PushMachineTest, AnotherClientsMovedCopyIsJudgedOnlyWhenItIsTheOneCopyFound) {
  using client::DavResource;
  const std::string base_url = "https://dav.test";
  const auto todo = [](std::string_view uid, std::string_view summary) {
    return "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:" + std::string(uid) + "\r\nSUMMARY:" + std::string(summary) +
           "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  };
  const auto holds_u = [](std::string_view text) { return text.find("\r\nUID:u\r\n") != std::string_view::npos; };
  const std::vector<std::pair<std::string, std::string>> synced{{"to", "https://dav.test/home/to/"}};
  const std::string old_href = "/home/from/u.ics";
  const DavResource theirs{"/home/to/u.ics", "\"t\"", todo("u", "theirs")};
  const DavResource unreadable{"/home/to/u.ics", "\"t\"", "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:u\r\n"};
  const struct {
    const char* name;
    std::vector<DavResource> found;
    std::size_t listed;  // how many copies elsewhere
  } cases[] = {
      {"another client's version", {theirs}, 1},
      {"a copy that cannot be read", {unreadable}, 1},
      {"another UID", {{"/home/to/v.ics", "\"t\"", todo("v", "theirs")}}, 0},
      {"still at the old address", {{old_href, "\"t\"", todo("u", "theirs")}}, 0},
      {"a collection the user does not sync", {{"/home/other/u.ics", "\"t\"", todo("u", "theirs")}}, 0},
      {"without an ETag", {{"/home/to/u.ics", std::nullopt, todo("u", "theirs")}}, 0},
      {"two copies", {theirs, {"/home/to/w.ics", "\"w\"", todo("u", "again")}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto elsewhere = copies_elsewhere(c.found, holds_u, old_href, synced, base_url);
    ASSERT_EQ(elsewhere.size(), c.listed);
    const auto judged = moved_copy_to_judge(elsewhere, true);
    ASSERT_EQ(judged.has_value(), c.listed == 1);
    if (judged) {
      EXPECT_EQ(judged->collection_id, "to");
      EXPECT_EQ(judged->resource, c.found.front());
    }
  }
  // A collection that did not answer may hold the item too: nothing is judged.
  EXPECT_FALSE(moved_copy_to_judge(copies_elsewhere({theirs}, holds_u, old_href, synced, base_url), false));
}

}  // namespace
}  // namespace brimlet::caldav::push_machine
