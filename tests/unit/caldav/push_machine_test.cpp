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

// The text being sent was answered with a success before (its version unnamed, sent again to learn it): another
// client's readable copy was written after it landed, and no edit of ours was lost to it. Everything else is judged
// as without that answer.
TEST(PushMachineTest, A412AfterTheSameTextWasAnsweredMeetsAChangeMadeSince) {
  const std::string sent = event("v3");
  const std::vector<std::string> unanswered{event("v1")};
  const auto readable = [](std::string_view text) { return text.find("END:VCALENDAR") != std::string_view::npos; };
  const std::optional<std::string> tag("\"s\"");
  const struct {
    const char* name;
    CopyRead read;
    Kind expected;
  } cases[] = {
      {"another client's readable copy", {Read::whole, tag, event("theirs")}, Kind::overtaken},
      {"the text being sent", {Read::whole, tag, sent}, Kind::landed},
      {"an earlier text of ours carried out late", {Read::whole, tag, event("v1")}, Kind::over_own},
      {"another copy that cannot be read", {Read::whole, tag, "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\n"},
       Kind::overtaken_unread},
      {"another copy without an ETag", {Read::whole, std::nullopt, event("theirs")}, Kind::undecided},
      {"nothing there", {Read::missing, std::nullopt, {}}, Kind::gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_after_412(c.read, sent, unanswered, readable, TextKind::calendar, true).kind, c.expected);
  }
}

// The text being sent landed unanswered, and another client changed the item after it: their copy carries what the
// edit changed over the text it was made on (its base), the stamps every writer sets aside. A copy missing any of the
// edit's changes, or the base itself, is another client's over ours: a conflict.
TEST(PushMachineTest, A412OverACopyCarryingTheEditsChangesMeetsAChangeMadeSince) {
  const auto text = [](std::string_view lines) {
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\n" + std::string(lines) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::string base = text("DTSTAMP:20270101T000000Z\r\nSUMMARY:v0\r\nLOCATION:Hall\r\nCLASS:PUBLIC\r\n");
  const std::string sent = text("DTSTAMP:20270102T000000Z\r\nSEQUENCE:1\r\nSUMMARY:v1\r\nCLASS:PUBLIC\r\n");
  const auto readable = [](std::string_view copy) { return copy.find("END:VCALENDAR") != std::string_view::npos; };
  const std::optional<std::string> tag("\"s\"");
  const struct {
    const char* name;
    std::string found;
    std::vector<std::string> bases;
    Kind expected;
  } cases[] = {
      {"their change over ours, stamps their own",
       text("DTSTAMP:20270103T000000Z\r\nSEQUENCE:2\r\nSUMMARY:v1\r\nCLASS:PRIVATE\r\nX-THEIRS:1\r\n"), {base},
       Kind::overtaken},
      {"their change over the base: our summary missing",
       text("DTSTAMP:20270103T000000Z\r\nSUMMARY:v0\r\nCLASS:PRIVATE\r\n"), {base}, Kind::conflict},
      {"our summary, but the location we dropped is back",
       text("DTSTAMP:20270103T000000Z\r\nSUMMARY:v1\r\nLOCATION:Hall\r\nCLASS:PRIVATE\r\n"), {base}, Kind::conflict},
      {"our summary changed again by them", text("SEQUENCE:1\r\nSUMMARY:v2\r\nCLASS:PUBLIC\r\n"), {base}, Kind::conflict},
      {"no base known", text("DTSTAMP:20270103T000000Z\r\nSUMMARY:v1\r\nCLASS:PRIVATE\r\n"), {}, Kind::conflict},
      {"one of two bases", text("DTSTAMP:20270103T000000Z\r\nSUMMARY:v1\r\nCLASS:PRIVATE\r\n"),
       {text("SUMMARY:other\r\n"), base}, Kind::overtaken},
      {"carrying it but unreadable", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:v1\r\nCLASS:PUBLIC\r\n",
       {base}, Kind::out_of_date},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(judge_after_412({Read::whole, tag, c.found}, sent, {}, readable, TextKind::calendar, false, c.bases).kind,
              c.expected);
  }
  // An edit that changed only the stamps carries nothing another copy could be found to hold.
  const std::string stamped = text("DTSTAMP:20270102T000000Z\r\nSEQUENCE:1\r\nSUMMARY:v0\r\nLOCATION:Hall\r\nCLASS:PUBLIC\r\n");
  EXPECT_FALSE(carries_edit(text("SUMMARY:theirs\r\n"), stamped, base, TextKind::calendar));
  // A card's REV is a stamp too; its other lines are compared as a calendar's are.
  const std::string card_base = "BEGIN:VCARD\r\nUID:u\r\nFN:Sora\r\nREV:1\r\nEND:VCARD\r\n";
  const std::string card_edit = "BEGIN:VCARD\r\nUID:u\r\nFN:Sora Kim\r\nREV:2\r\nEND:VCARD\r\n";
  EXPECT_TRUE(carries_edit("BEGIN:VCARD\r\nUID:u\r\nFN:Sora Kim\r\nNOTE:x\r\nREV:3\r\nEND:VCARD\r\n", card_edit,
                           card_base, TextKind::card));
  EXPECT_FALSE(carries_edit("BEGIN:VCARD\r\nUID:u\r\nFN:Sora\r\nNOTE:x\r\nREV:3\r\nEND:VCARD\r\n", card_edit,
                            card_base, TextKind::card));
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

// What a row becomes after a push ended, whichever path met the end: a table of verdict and row in, row out, for
// every kind of end, with a row as the push read it, one written since, and one the push read no version of.
TEST(PushMachineTest, TheRowsAfterAPushEnded) {
  const std::optional<std::string> none;
  const std::optional<std::int64_t> no_status;
  const std::optional<std::int64_t> status_412(412), status_403(403), status_415(415);
  const std::optional<std::string> base("\"e1\""), theirs("\"e7\""), landed_as("\"e2\""), failed("failed_transient"),
      pending("pending"), ok("ok"), won("failed_conflict"), refused("failed_refused");
  const RowPush edited{true, none, base, pending, no_status, false};  // an unsent edit based on e1, in flight
  const RowPush clean{false, base, none, ok, no_status, false};
  const RowPush created{true, none, none, failed, no_status, false};     // no ETag yet: a create never answered
  const RowPush held{true, none, base, refused, status_412, true};       // held already over an unreadable copy
  const RowPush refused_row{true, none, base, refused, status_403, false};  // refused for good, not edited since
  const RowPush tombstone{true, none, base, pending, no_status, false, true};  // the user's delete, in flight
  using V = Verdict::Kind;
  using S = Since;
  // What the row's bookkeeping does besides its columns.
  struct Effects {
    bool takes, stamped, version_moved;
    Attempts attempts;
    bool push_time, settle;
  };
  const Effects untouched{false, false, false, Attempts::kept, false, false};
  const Effects untouched_settled{false, false, false, Attempts::kept, false, true};
  const Effects ended{true, false, false, Attempts::reset, true, true};  // a 412's verdict taken
  const Effects ended_kept{true, false, false, Attempts::reset, true, false};
  const Effects clean_landed{true, true, true, Attempts::reset, true, true};
  const Effects stamped_kept{true, true, false, Attempts::reset, true, true};  // the answer taken, version kept
  const Effects no_etag{true, true, false, Attempts::reset, true, false};
  const Effects for_now{true, false, false, Attempts::kept, true, false};
  const Effects given_back{true, false, false, Attempts::given_back, true, false};
  const Effects refusal{true, false, false, Attempts::kept, true, false};
  const Effects delete_refusal{true, false, false, Attempts::kept, true, false};
  const Effects moved{true, false, true, Attempts::reset, false, false};
  const Effects shared{true, false, false, Attempts::kept, false, false};
  const Effects rewrite_clean{true, true, true, Attempts::kept, false, true};  // the text taken as a write of its own
  const Effects rewrite_kept{true, true, false, Attempts::kept, false, true};  // its push's version kept for its guards
  const Effects rewrite_no_etag{true, true, true, Attempts::kept, false, false};
  const Effects answered_clean{true, true, true, Attempts::reset, true, false};
  const Effects marked{true, false, false, Attempts::kept, false, false};
  const RowPush answered{true, base, base, none, no_status, false};  // the answer's own columns written over a clean row
  const RowPush deleting{true, base, none, pending, no_status, false, true};  // a delete of a clean row, in flight
  const Verdict landed{V::acknowledged, landed_as};
  const Verdict landed_no_etag{V::acknowledged, none};
  const Verdict heard_403 = [] {
    Verdict verdict{V::unreadable_copy, std::nullopt, 403};
    verdict.texts_stay = true;
    return verdict;
  }();
  const RowPush held_403{true, none, base, refused, status_403, true};  // that refusal held, its copy not read yet
  const auto landed_beside = [&](const std::optional<std::string>& went_over) {
    Verdict verdict{V::resource_landed, landed_as};
    verdict.went_over = went_over;
    return verdict;
  };
  const struct {
    const char* name;
    Verdict verdict;
    Since since;
    RowPush in;
    RowPush out;
    Effects effects;
  } cases[] = {
      // A 2xx: the row it sent is clean under the answer's ETag, and a write of its own.
      {"a 2xx of an edit", landed, S::as_read, edited, {false, landed_as, none, ok, no_status, false}, clean_landed},
      {"a 2xx of a create", landed, S::as_read, created, {false, landed_as, none, ok, no_status, false}, clean_landed},
      // The mark stays until a read of the server's copy replaces the row.
      {"a 2xx of an out-of-date row", landed, S::as_read, held, {false, landed_as, none, ok, status_412, true},
       clean_landed},
      {"a 2xx naming no ETag keeps the edit to send again", landed_no_etag, S::as_read, edited,
       {true, none, base, ok, no_status, false}, no_etag},
      {"a 2xx leaves a tombstone to delete what landed", landed, S::as_read, tombstone,
       {true, landed_as, base, ok, no_status, false, true}, stamped_kept},
      {"an edit made meanwhile is based on what landed", landed, S::written_since, edited,
       {true, none, landed_as, ok, no_status, false}, ended},
      {"an edit made meanwhile of a create is no create any more", landed, S::written_since, created,
       {true, none, landed_as, ok, no_status, false}, ended},
      {"an edit made meanwhile, with no ETag named", landed_no_etag, S::written_since, edited,
       {true, none, base, ok, no_status, false}, ended_kept},
      // A 2xx no send again could learn the ETag of: clean under the version it knew, which the next pull replaces.
      {"a row written with its answer is clean under its version", acknowledged(none, true), S::as_read, answered,
       {false, base, none, ok, no_status, false}, answered_clean},
      {"a clean row a pull follows stays clean", acknowledged(none, true), S::as_read, clean,
       {false, base, none, ok, no_status, false}, answered_clean},
      {"an unsent edit of no version a pull follows stays to be sent", acknowledged(none, true), S::as_read, edited,
       {true, none, base, ok, no_status, false}, no_etag},
      {"a 2xx a pull follows leaves a tombstone to delete", acknowledged(none, true), S::as_read, tombstone,
       {true, none, base, ok, no_status, false, true}, no_etag},
      {"a 2xx a pull follows keeps an edit made meanwhile", acknowledged(none, true), S::written_since, edited,
       {true, none, base, ok, no_status, false}, ended_kept},
      // The user's answer laid over the server's newer copy ends a refusal for good: the rows take that copy. A row
      // held over a copy it could not read keeps its edit for that copy's read to judge.
      {"a refused edit a pull follows is clean on its version", acknowledged(none, true), S::as_read, refused_row,
       {false, base, none, ok, no_status, false}, answered_clean},
      {"a refused edit written since a pull follows stays", acknowledged(none, true), S::written_since, refused_row,
       {true, none, base, ok, status_403, false}, ended_kept},
      {"an out-of-date edit a pull follows stays held", acknowledged(none, true), S::as_read, held,
       {true, none, base, ok, status_412, true}, no_etag},
      {"a 2xx a pull follows with its ETag", acknowledged(landed_as, true), S::as_read, answered,
       {false, landed_as, none, ok, no_status, false}, clean_landed},
      {"another row of the resource is in flight no more", landed, S::unknown, clean,
       {false, base, none, ok, no_status, false}, ended},
      // A pull during the push that wrote the version the text went over leaves the row what the text was built on;
      // one that wrote another version, or a row the push never read, keeps its own.
      {"a row a pull wrote again at the version sent over", acknowledged(landed_as, false, base), S::written_since,
       clean, {false, landed_as, none, ok, no_status, false}, clean_landed},
      {"a row a pull moved to another version", acknowledged(landed_as, false, theirs), S::written_since, clean,
       {false, base, none, ok, no_status, false}, ended},
      {"a row the push never read, at the version sent over", acknowledged(landed_as, false, base), S::unknown, clean,
       {false, base, none, ok, no_status, false}, ended},
      {"an edit made meanwhile over the version sent over", acknowledged(landed_as, false, base), S::written_since,
       edited, {true, none, landed_as, ok, no_status, false}, ended},
      // A failure for now: the edit stays, to be tried again; a row written since is its newer edit's.
      {"a failure for now", after_failure(503), S::as_read, edited, {true, none, base, failed, no_status, false}, for_now},
      {"no answer gives the attempt back", after_failure(0, true), S::unknown, edited,
       {true, none, base, failed, no_status, false}, given_back},
      {"a failure for now of a row written since", after_failure(429), S::written_since, edited, edited, untouched},
      // A 412 whose copy could not be read: the server holds a version the row does not know.
      {"a 412 over a copy not read", after_failure(0, false, false, true), S::as_read, edited,
       {true, none, base, failed, no_status, true}, for_now},
      {"a 412 over a copy not read, the row written since", after_failure(0, false, false, true), S::written_since,
       edited, edited, untouched},
      // A refusal for good holds the version sent; a text sent before it may still be what the server holds.
      {"a refusal", after_failure(403), S::as_read, edited, {true, none, base, refused, status_403, false}, refusal},
      {"a refusal of a row still in flight", after_failure(422), S::unknown, edited,
       {true, none, base, refused, std::optional<std::int64_t>(422), false}, refusal},
      {"a refusal of a row an edit took out of flight", after_failure(403), S::unknown, created, created, untouched},
      {"a refusal of a refused row read no version of", after_failure(403), S::unknown, refused_row, refused_row,
       untouched},
      {"a refusal of a row written since", after_failure(403), S::written_since, edited, edited, untouched},
      {"a refused delete settles no text", after_failure(403, false, true), S::as_read, tombstone,
       {true, none, base, refused, status_403, false, true}, delete_refusal},
      // A delete the server would not carry out over its copy: the item is back, shown as lost to that copy.
      {"a delete refused", delete_refused(), S::as_read, tombstone, {false, none, base, won, no_status, false},
       ended_kept},
      {"a delete refused over a copy read", delete_refused(true, true), S::as_read, tombstone,
       {false, none, base, won, no_status, true}, ended},
      {"a delete refused after the item was written again", delete_refused(), S::written_since, tombstone, tombstone,
       untouched},
      // A move: every row stands on the moved copy, out of flight, a write of its own.
      {"an unsent edit follows a copy of ours", moved_to(theirs, true), S::unknown, edited,
       {true, none, theirs, none, no_status, false}, moved},
      {"a clean row takes a copy of ours", moved_to(theirs, true), S::unknown, clean,
       {false, theirs, none, none, no_status, false}, moved},
      {"a tombstone goes to delete a copy of ours", moved_to(theirs, true), S::unknown, tombstone,
       {true, theirs, base, none, no_status, false, true}, moved},
      {"an unsent edit keeps its base over a copy not known", moved_to(theirs, false), S::unknown, edited,
       {true, none, base, none, no_status, false}, moved},
      {"a clean row keeps its text's ETag over a copy not known", moved_to(theirs, false), S::unknown, clean,
       {false, base, none, none, no_status, false}, moved},
      {"a tombstone is judged on a copy not known before it deletes it", moved_to(theirs, false), S::unknown,
       tombstone, {true, none, base, none, no_status, false, true}, moved},
      {"an edit refused for good follows a copy of ours still refused", moved_to(theirs, true), S::unknown,
       refused_row, {true, none, theirs, refused, status_403, false}, moved},
      {"an edit refused for good keeps its base over a copy not known", moved_to(theirs, false), S::unknown,
       refused_row, {true, none, base, refused, status_403, false}, moved},
      // Another item's push wrote the resource this one shares: it names the new version, nothing else moves.
      {"a clean row of a shared resource", {V::resource_landed, landed_as}, S::unknown, clean,
       {false, landed_as, none, ok, no_status, false}, shared},
      // A clean row on the version the write went over had its text carried; one on another version had the
      // server's part carried in its place, which it does not hold.
      {"a clean row on the writer's version", landed_beside(base), S::unknown, clean,
       {false, landed_as, none, ok, no_status, false}, shared},
      {"a clean row on another version than the writer's", landed_beside(theirs), S::unknown, clean, clean, untouched},
      {"an unsent edit of a shared resource", {V::resource_landed, landed_as}, S::unknown, edited,
       {true, none, landed_as, pending, no_status, false}, shared},
      // An unsent edit made on another version than the writer's was not carried: the server's part went in its place.
      {"an unsent edit on the writer's version", landed_beside(base), S::unknown, edited,
       {true, none, landed_as, pending, no_status, false}, shared},
      {"an unsent edit on another version than the writer's", landed_beside(theirs), S::unknown, edited, edited,
       untouched},
      {"a create in a shared resource", {V::resource_landed, landed_as}, S::unknown, created, created, untouched},
      {"a tombstone in a shared resource", {V::resource_landed, landed_as}, S::unknown, tombstone, tombstone,
       untouched},
      // The server rewrote the resource on a request of ours: the row stands on the new version, its push unmoved.
      {"a tombstone goes on to delete the rewrite", rewritten(landed_as), S::as_read, deleting,
       {true, landed_as, none, pending, no_status, false, true}, rewrite_kept},
      {"a clean row is the rewrite", rewritten(landed_as), S::as_read, clean, {false, landed_as, none, ok, no_status, false},
       rewrite_clean},
      {"an unsent edit goes over the rewrite", rewritten(landed_as), S::as_read, edited,
       {true, none, landed_as, pending, no_status, false}, rewrite_kept},
      {"a rewrite with no ETag named takes only the text", rewritten(none), S::as_read, clean, clean, rewrite_no_etag},
      {"a rewrite leaves a row written since", rewritten(landed_as), S::written_since, tombstone, tombstone,
       untouched_settled},
      {"a rewrite leaves a row it was not made for", rewritten(landed_as), S::unknown, clean, clean, untouched_settled},
      // A 412 over a copy read: the row is that copy, clean under its ETag.
      {"an edit loses to a copy read", {V::server_won, theirs}, S::as_read, edited,
       {false, theirs, none, won, no_status, false}, ended},
      {"a create loses to a copy read", {V::server_won, theirs}, S::as_read, created,
       {false, theirs, none, won, no_status, false}, ended},
      {"an out-of-date row loses to a copy read", {V::server_won, theirs}, S::as_read, held,
       {false, theirs, none, won, no_status, false}, ended},
      {"a tombstone loses to a copy read", {V::server_won, theirs}, S::as_read, tombstone,
       {false, theirs, none, won, no_status, false}, ended},
      {"a row written since keeps its edit", {V::server_won, theirs}, S::written_since, edited, edited, untouched},
      // Known only by the refusal: no ETag, and the version the edit was based on stays its last known one.
      {"an edit loses to a copy not read", {V::server_won, none}, S::as_read, edited,
       {false, none, base, won, no_status, false}, ended},
      {"a clean row loses to a copy not read", {V::server_won, none}, S::as_read, clean,
       {false, none, base, won, no_status, false}, ended},
      // An unreadable copy: every row keeps its base and is out of date, an unsent edit held as refused by the 412.
      {"an edit meets an unreadable copy", {V::unreadable_copy, none}, S::as_read, edited,
       {true, none, base, refused, status_412, true}, ended},
      {"a create meets an unreadable copy", {V::unreadable_copy, none}, S::as_read, created,
       {true, none, none, refused, status_412, true}, ended},
      {"a clean row meets an unreadable copy", {V::unreadable_copy, none}, S::unknown, clean,
       {false, base, none, ok, no_status, true}, ended},
      {"an edit made since meets an unreadable copy", {V::unreadable_copy, none}, S::written_since, edited,
       {true, none, base, refused, status_412, true}, ended},
      // A refusal for good whose copy could not be read (it may be the text itself, landed before): held the same
      // way, under the refusal's own status, never a 412 the server did not answer.
      {"an edit refused for good over an unread copy", {V::unreadable_copy, none, 415}, S::as_read, edited,
       {true, none, base, refused, status_415, true}, ended},
      {"a create refused for good over an unread copy", {V::unreadable_copy, none, 415}, S::as_read, created,
       {true, none, none, refused, status_415, true}, ended},
      {"a clean row beside a refusal over an unread copy", {V::unreadable_copy, none, 415}, S::unknown, clean,
       {false, base, none, ok, no_status, true}, ended},
      // The same copy written after the server answered the text sent: that edit landed, so the row that sent it
      // is clean, out of date on no version of its own until the copy reads; any other row is only out of date.
      {"an answered edit in flight meets an unreadable copy", {V::unreadable_after_own, none}, S::unknown, edited,
       {false, none, base, ok, no_status, true}, ended},
      {"an answered edit held already meets an unreadable copy", {V::unreadable_after_own, none}, S::as_read, held,
       {false, none, base, ok, no_status, true}, ended},
      {"an edit made since an answered one meets an unreadable copy", {V::unreadable_after_own, none},
       S::written_since, edited, {true, none, base, pending, no_status, true}, marked},
      {"a row out of flight beside an answered edit", {V::unreadable_after_own, none}, S::unknown, clean,
       {false, base, none, ok, no_status, true}, marked},
      {"a tombstone beside an answered edit", {V::unreadable_after_own, none}, S::as_read, tombstone,
       {true, none, base, pending, no_status, true, true}, marked},
      // A refusal for good of the send that only learns the version of an answered edit lost nothing either: held
      // the same way, the refusal's status nowhere, its row clean until the copy reads.
      {"an answered edit's resend refused for good over an unread copy", {V::unreadable_after_own, none, 415},
       S::unknown, edited, {false, none, base, ok, no_status, true}, ended},
      // The same refusal met by the resend after a kill, over a copy unread or gone since (another client's delete
      // after our text landed): the held row is clean, out of date, so the pull's read settles it untold.
      {"an answered edit held after a kill, its resend refused for good", {V::unreadable_after_own, none, 403},
       S::as_read, edited, {false, none, base, ok, no_status, true}, ended},
      {"an edit made since an answered one beside that refusal", {V::unreadable_after_own, none, 415},
       S::written_since, edited, {true, none, base, pending, no_status, true}, marked},
      // A refusal for good is held the moment it is heard, before its copy is read (a kill during that read keeps
      // it, for the pull's read to judge); the texts stay for that read. What the read finds then ends the hold: the
      // text landed is clean, a refusal that stands is told and waits for no read, on every row holding it.
      {"a refusal for good held before its copy is read", heard_403, S::unknown, edited,
       {true, none, base, refused, status_403, true}, for_now},
      {"a clean row beside a refusal held before its copy is read", heard_403, S::unknown, clean, clean, untouched},
      {"an edit out of flight beside a refusal held before its copy is read", heard_403, S::unknown, created, created,
       untouched},
      {"the read finds the refused text landed", landed, S::as_read, held_403,
       {false, landed_as, none, ok, no_status, false}, clean_landed},
      {"the read finds the refusal stands", after_failure(403), S::as_read, held_403,
       {true, none, base, refused, status_403, false}, refusal},
      {"the refusal stands on a row the push read no version of", after_failure(403), S::unknown, held_403,
       {true, none, base, refused, status_403, false}, refusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& e = c.effects;
    EXPECT_EQ(next_rows(c.verdict, c.in, c.since),
              (RowsNext{c.out, e.settle, e.takes, e.stamped, e.version_moved, e.attempts, e.push_time}));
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
