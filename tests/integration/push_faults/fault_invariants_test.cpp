// The invariants' own rules on small hand-made outcomes: each fault the runs must catch is caught, and the outcomes
// the program may rightly reach (another client's copy won and the page was told) pass. And a seed gives one
// schedule, the same every time.
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/push_faults/fault_convergence.h"
#include "integration/push_faults/fault_invariants.h"

namespace brimlet::testing::push_faults {
namespace {

using Json = nlohmann::json;

std::string ev(const std::string& title, const std::string& marker = "") {
  return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:" + title + "\r\n" +
         (marker.empty() ? "" : "X-FAULT-OTHER:" + marker + "\r\n") + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Another client's copy that sets a CLASS of its own, and one of ours made from it that keeps its mark (with `cls`).
std::string ev_class(const std::string& title, const std::string& marker, const std::string& cls) {
  std::string text = ev(title, marker);
  if (!cls.empty()) text.insert(text.find("END:VEVENT"), "CLASS:" + cls + "\r\n");
  return text;
}

// As another client leaves a copy the program cannot read: the event's end names another component.
std::string unreadable(const std::string& title, const std::string& marker) {
  std::string text = ev(title, marker);
  text.replace(text.find("END:VEVENT"), 10, "END:VJOURNAL");
  return text;
}

// The item's text with another event (u2, titled `other`, with another client's mark when given) beside it in the
// same resource, as another client's import leaves them.
std::string beside(const std::string& item_text, const std::string& other, const std::string& marker = "") {
  std::string text = item_text;
  text.insert(text.find("END:VCALENDAR"), "BEGIN:VEVENT\r\nUID:u2\r\nSUMMARY:" + other + "\r\n" +
                                              (marker.empty() ? "" : "X-FAULT-OTHER:" + marker + "\r\n") +
                                              "END:VEVENT\r\n");
  return text;
}

// The other event (u2, titled `other`) ahead of the item in the same resource, as a write of ours of u2 may lay
// them out.
std::string ahead_of(const std::string& item_text, const std::string& other) {
  std::string text = item_text;
  text.insert(text.find("BEGIN:VEVENT"), "BEGIN:VEVENT\r\nUID:u2\r\nSUMMARY:" + other + "\r\nEND:VEVENT\r\n");
  return text;
}

// A write the server carried out at `seq` seconds.
Json write(int seq, const char* who, const char* op, const std::string& etag, const std::string& data) {
  return {{"seq", seq}, {"who", who}, {"op", op}, {"collection", "work"}, {"resource", "a.ics"}, {"to", nullptr},
          {"etag", etag}, {"data", data}, {"at", static_cast<double>(seq)}};
}

// The same write, carried out by the server after its sender's connection had ended, at `at` (the user's delete in
// the table's cases is answered at 2).
Json late(Json w, double at = 3) {
  w["sender_gone"] = true;
  w["at"] = at;
  return w;
}

// A PUT of the text titled `title` under `etag`, answered `status` between `started` and `started` + 0.1 s.
DavRequest put(const std::string& title, const std::string& etag, int status, double started) {
  return {.method = "PUT", .path = "/dav/home/user/work/a.ics", .if_match = etag, .if_none_match = "", .uid = "u1",
          .titles = {title}, .status = status, .started = started, .ended = started + 0.1};
}

// The read of the resource's copy after a 412, answered 200.
DavRequest read_back(double started) {
  return {.method = "GET", .path = "/dav/home/user/work/a.ics", .if_match = "", .if_none_match = "", .status = 200,
          .started = started, .ended = started + 0.01};
}

Telling told(int status, double at) { return {.id = "e1", .op = "update", .status = status, .at = at}; }

struct Outcome {
  const char* name;
  Json resources;  // work's resources: name -> {etag, data}
  Json writes;
  std::vector<Row> rows;
  std::vector<Telling> told;
  bool acked_last = true;
  const char* expected;  // a part of the one violation expected; "" for none
  std::vector<DavRequest> requests{};  // what the program sent
  double answered_at = 0;              // when the last edit's command answered
  std::optional<Healing> healing{};
  UserEdit::Op last_op = UserEdit::Op::update;  // the last edit: an update "v1", or a delete
  std::vector<double> kills{};                   // when the program was killed
  std::vector<UserEdit> between{};               // the user's edits between the create and the last edit
  Json home = Json::object();                    // the resources of a second calendar, "home"
  const char* last_in = "work";                  // where the last edit leaves the item
  double made_at = 0;                            // when the last edit's command was sent (0: unknown)
};

void PrintTo(const Outcome& o, std::ostream* os) { *os << o.name; }

class Invariants : public ::testing::TestWithParam<Outcome> {};

TEST_P(Invariants, TellTheFaultOrPass) {
  const Outcome& o = GetParam();
  Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
  item.edits = {{UserEdit::Op::create, "v0", "work", true}};
  item.edits.insert(item.edits.end(), o.between.begin(), o.between.end());
  item.edits.push_back({o.last_op, o.last_op == UserEdit::Op::remove ? "" : "v1", o.last_in, o.acked_last, o.answered_at});
  item.edits.back().made_at = o.made_at;
  Observed seen;
  seen.calendars = {{"work", {{"resources", o.resources}}}, {"home", {{"resources", o.home}}}};
  seen.books = Json::object();
  seen.history = {{"writes", o.writes}, {"served", Json::array()}};
  seen.rows = o.rows;
  seen.told = o.told;
  seen.requests = o.requests;
  seen.healing = o.healing;
  seen.kills = o.kills;
  const auto found = check_invariants({item}, seen);
  if (std::string(o.expected).empty()) {
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  } else {
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
    EXPECT_NE(found[0].find(o.expected), std::string::npos) << found[0];
  }
}

// Another client's copy that won ("w", their mark kept) with the user's later edit of its second occurrence.
const std::string kWonAndOccurrence =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:w\r\nX-FAULT-OTHER:o1\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20270102T100000Z\r\nSUMMARY:x1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
// Another client's restore of the first text ("v0", no mark) with the user's later edit of its second occurrence.
const std::string kRestoreAndOccurrence =
    "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nSUMMARY:v0\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:u1\r\nRECURRENCE-ID:20270102T100000Z\r\nSUMMARY:x1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
const Row kClean{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r3\"",
                 .url = "https://127.0.0.1:1/dav/home/user/work/a.ics"};
// The row a pull made of a copy that came back after the user's delete.
const Row kListedAgain{.kind = ItemKind::event, .id = "e2", .uid = "u1", .etag = "\"r2\"",
                       .url = "https://127.0.0.1:1/dav/home/user/work/a.ics"};
// The same write, a move of the resource to the calendar "home".
Json moved_home(Json w) {
  w["to"] = Json::array({"home", "a.ics"});
  return w;
}
// The same write, at the calendar "home"; and a move of it from there to "work".
Json at_home(Json w) {
  w["collection"] = "home";
  return w;
}
Json moved_to_work(Json w) {
  w = at_home(std::move(w));
  w["to"] = Json::array({"work", "a.ics"});
  return w;
}
// A create carried out at work after the user's move had taken the item home, and another client's move of that
// copy home, over the place where the user's edit `v1` landed (when `edit_landed`), and its edit there; the user's
// move takes what is there back to work.
Json replaced_at_home(bool edit_landed) {
  Json writes = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                             moved_home(write(2, "client", "move", "\"r1\"", ev("v0"))),
                             late(write(3, "client", "put", "\"r3\"", ev("v0")), 3)});
  if (edit_landed) writes.push_back(at_home(write(4, "client", "put", "\"r4\"", ev("v1"))));
  writes.push_back(moved_home(write(5, "other", "move", "\"r3\"", ev("v0"))));
  writes.push_back(at_home(write(6, "other", "put", "\"r6\"", ev("v0", "o1"))));
  writes.push_back(moved_to_work(write(7, "client", "move", "\"r6\"", ev("v0", "o1"))));
  return writes;
}
// The user's move takes the item home; a create carried out at work afterwards (by the server for a gone sender, when
// `late`) is moved home over it by another client, where the user's next edit "v1" meets 412.
Json moved_over_home(bool late_create) {
  Json create = write(3, "client", "put", "\"r3\"", ev("v0"));
  return Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                      moved_home(write(2, "client", "move", "\"r1\"", ev("v0"))),
                      late_create ? late(create, 3) : create,
                      moved_home(write(4, "other", "move", "\"r3\"", ev("v0")))});
}
const std::vector<UserEdit> kMovedHome{{UserEdit::Op::move, "v0", "home", true, 2.1}};
const Json kHeldAtHome = {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v0")}}}};
const Row kLostAtHome{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r3\"",
                      .url = "https://127.0.0.1:1/dav/home/user/home/a.ics", .push_status = "failed_conflict"};
const std::vector<DavRequest> kMetAtHome{
    {.method = "PUT", .path = "/dav/home/user/home/a.ics", .if_match = "\"r1\"", .uid = "u1", .titles = {"v1"},
     .status = 412, .started = 5.0, .ended = 5.1},
    {.method = "GET", .path = "/dav/home/user/home/a.ics", .status = 200, .started = 5.1, .ended = 5.11}};
const Row kMovedBackToWork{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r6\"",
                           .url = "https://127.0.0.1:1/dav/home/user/work/a.ics"};
const std::vector<UserEdit> kMovedHomeAndEdited{{UserEdit::Op::move, "v0", "home", true, 2.1},
                                                {UserEdit::Op::update, "v1", "home", true, 4.1}};
// The row a pull made of a copy the server brought back at work, under `etag`.
Row kListedAgainAt(const std::string& etag) {
  Row r = kListedAgain;
  r.etag = etag;
  return r;
}
const Json kCreatedThenDeleted = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                              write(2, "client", "delete", "\"r1\"", "")});
Json then(Json writes, Json w) {
  writes.push_back(std::move(w));
  return writes;
}
// The item created at a.ics, and a second copy of it by `who` beside it at a-copy.ics.
Json copied_beside(const char* who) {
  Json copy = write(2, who, "put", "\"r2\"", ev("v0"));
  copy["resource"] = "a-copy.ics";
  return Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), copy});
}
const Json kTwoCopies = {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}},
                         {"a-copy.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}};
// The user's delete met 404 at the item's old address.
const DavRequest kDeleteMet404{.method = "DELETE", .path = "/dav/home/user/home/a.ics", .if_match = "\"r1\"",
                               .uid = "u1", .status = 404, .started = 3.0, .ended = 3.1};

// Another client's move of the item home, the user's delete meeting 404 where its rows stood, and the pull's row of
// the copy at home.
const Json kMovedHomeByAnother = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                              moved_home(write(2, "other", "move", "\"r1\"", ev("v0")))});
const DavRequest kDeleteAtWorkMet404{.method = "DELETE", .path = "/dav/home/user/work/a.ics", .if_match = "\"r1\"",
                                     .uid = "u1", .status = 404, .started = 3.0, .ended = 3.1};
const Row kListedAtHome{.kind = ItemKind::event, .id = "e2", .uid = "u1", .etag = "\"r1\"",
                        .url = "https://127.0.0.1:1/dav/home/user/home/a.ics"};
const Json kOneAtHome = {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}};
// The same move of a copy another client had first made unreadable, and that copy at home.
const Json kMovedHomeUnreadableByAnother = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                                        write(2, "other", "put", "\"r2\"", unreadable("v0", "o1")),
                                                        moved_home(write(3, "other", "move", "\"r2\"", unreadable("v0", "o1")))});
const Json kOneUnreadableAtHome = {{"a.ics", {{"etag", "\"r2\""}, {"data", unreadable("v0", "o1")}}}};

// A resource of the item and another event (u2), another client's import with a mark of theirs in the item's part;
// at `dropped_at` their edit of u2 drops that mark, and at 3.5 s our edit of u2 carries the item's part on as they
// left it. The user's edit of the item between was refused, its row kept on the first version.
Json their_drop_of_the_mark(int dropped_at) {
  Json ours = write(4, "client", "put", "\"r3\"", ahead_of(ev("v0"), "w2"));
  ours["at"] = 3.5;
  return Json::array({write(1, "other", "put", "\"r1\"", ahead_of(ev("v0", "o1"), "w0")),
                      write(dropped_at, "other", "put", "\"r2\"", ahead_of(ev("v0"), "w1")), ours});
}
const Json kSharedAfterTheirDrop = {{"a.ics", {{"etag", "\"r3\""}, {"data", ahead_of(ev("v0"), "w2")}}}};
const DavRequest kDeleteMet412{.method = "DELETE", .path = "/dav/home/user/work/a.ics", .if_match = "\"r1\"",
                               .uid = "u1", .status = 412, .started = 4.0, .ended = 4.1};
const std::vector<UserEdit> kRefusedEditAt2{{.op = UserEdit::Op::update, .summary = "v1", .collection = "work",
                                             .acked = false, .answered_at = 2.5, .made_at = 2.4}};

// Another client's copy of the item home and their delete of it at work, the user's edit following it home, their
// restore of the first text at work, and the user's delete of the copy home.
Json copy_home(Json w) {
  w = at_home(std::move(w));
  w["resource"] = "a-copy.ics";
  return w;
}
const Json kRestoredWhereItLeft = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                               copy_home(write(2, "other", "put", "\"r1\"", ev("v0"))),
                                               write(3, "other", "delete", "\"r1\"", ""),
                                               copy_home(write(4, "client", "put", "\"r4\"", ev("v1"))),
                                               write(5, "other", "put", "\"r1\"", ev("v0")),
                                               copy_home(write(6, "client", "delete", "\"r4\"", ""))});
const std::vector<UserEdit> kFollowedHome{{UserEdit::Op::update, "v1", "home", true, 4.1}};
const Json kOneAtWork = {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}};
const Row kListedAtWork{.kind = ItemKind::event, .id = "e2", .uid = "u1", .etag = "\"r1\"",
                        .url = "https://127.0.0.1:1/dav/home/user/work/a.ics"};

// Another client's import of the item into home (a second copy, an item of theirs), then the user's edit landing
// (when `edit_landed`) at work, then their move of the import into work beside the item.
Json import_moved_beside(bool edit_landed) {
  Json imported = at_home(write(2, "other", "put", "\"r2\"", ev("v0")));
  imported["resource"] = "a-copy.ics";
  Json moved = at_home(write(4, "other", "move", "\"r2\"", ev("v0")));
  moved["resource"] = "a-copy.ics";
  moved["to"] = Json::array({"work", "a-copy.ics"});
  Json writes = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), imported});
  if (edit_landed) writes.push_back(write(3, "client", "put", "\"r3\"", ev("v1")));
  writes.push_back(moved);
  return writes;
}
Json import_beside(const std::string& etag, const std::string& title) {
  return {{"a.ics", {{"etag", etag}, {"data", ev(title)}}}, {"a-copy.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}};
}

// Another client's move of the item home and their copy of it left at work (a-copy.ics), then the user's edit of the
// row a pull put on that copy landing there (when `edit_landed`).
Json moved_home_with_a_copy_left(bool edit_landed) {
  Json copy = write(3, "other", "put", "\"r3\"", ev("v0"));
  copy["resource"] = "a-copy.ics";
  Json writes = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                             moved_home(write(2, "other", "move", "\"r1\"", ev("v0"))), copy});
  if (edit_landed) {
    Json edit = write(4, "client", "put", "\"r4\"", ev("v1"));
    edit["resource"] = "a-copy.ics";
    writes.push_back(edit);
  }
  return writes;
}
const Row kOnTheCopyLeft{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r4\"",
                         .url = "https://127.0.0.1:1/dav/home/user/work/a-copy.ics"};

// The user's edit refused because the item was gone: its update met 412, the read after it 404.
const Row kRefusedAsGone{.kind = ItemKind::event, .id = "e1", .uid = "u1", .url = "https://127.0.0.1:1/dav/home/user/work/a.ics",
                         .push_status = "failed_refused", .refused_status = 404, .dirty = true};
// Another client's delete of the item's resource, their restore of it at 4 and our write of its other event at 5,
// carrying the item as they left it; the row that gave way to it.
const Json kGoneThenBroughtBack = Json::array({write(1, "client", "put", "\"r1\"", beside(ev("v0"), "w1")),
                                               write(2, "other", "delete", "\"r1\"", ""),
                                               write(4, "other", "put", "\"r4\"", beside(ev("v0"), "w1")),
                                               write(5, "client", "put", "\"r5\"", beside(ev("v0"), "w2"))});
const Json kBroughtBackBeside = {{"a.ics", {{"etag", "\"r5\""}, {"data", beside(ev("v0"), "w2")}}}};
const Row kGaveWay{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r5\"",
                   .url = "https://127.0.0.1:1/dav/home/user/work/a.ics"};
// The user's edit refused for good (403), held with its refusal.
const Row kRefusedForGood{.kind = ItemKind::event, .id = "e1", .uid = "u1", .url = "https://127.0.0.1:1/dav/home/user/work/a.ics",
                          .push_status = "failed_refused", .summary = "v1", .refused_status = 403, .dirty = true};
const DavRequest kReadMet404{.method = "GET", .path = "/dav/home/user/work/a.ics", .uid = "u1", .status = 404,
                             .started = 3.1, .ended = 3.11};

// The user's edit "vA", carried out by the server under a 500 and sent again under the older ETag (412, its read cut
// short), then the user's next edit "v1", which meets 412 too, reads the copy, and lands over it.
const std::vector<UserEdit> kEarlierEdit{{UserEdit::Op::update, "vA", "work", true, 1.5}};
Json written_at(Json w, double at) {
  w["at"] = at;
  return w;
}
const Json kEarlierFailedLaterLanded = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                                    write(2, "client", "put", "\"r2\"", ev("vA")),
                                                    written_at(write(3, "client", "put", "\"r3\"", ev("v1")), 2.85)});
const Json kLaterEditLanded = {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}};
const Row kLandedAfterAFailedResend = kClean;
const std::vector<DavRequest> kResendFailedThenLaterEdit{
    put("vA", "\"r1\"", 500, 1.9), put("vA", "\"r1\"", 412, 2.5), read_back(2.6), put("v1", "\"r1\"", 412, 2.62),
    read_back(2.72), {.method = "PUT", .path = "/dav/home/user/work/a.ics", .if_match = "\"r2\"", .uid = "u1",
                      .titles = {"v1"}, .status = 204, .started = 2.8, .ended = 2.9}};

// The earlier edit "vA" landed; the later "v1" landed only after a failure told at 3 s.
const Json kLaterEditLandedAfterAFailedRead = {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}};
const Json kEarlierThenLaterLanded = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                                  write(2, "client", "put", "\"r2\"", ev("vA")),
                                                  write(5, "client", "put", "\"r3\"", ev("v1"))});
const Row kLaterLandedRow = kClean;
// The read answered `status` (cut off before its end: `cut`), then the later edit's write.
std::vector<DavRequest> kLandedThenReadFailed(double read_at, int status = 503, bool cut = false) {
  return {put("vA", "\"r1\"", 204, 1.5),
          {.method = "GET", .path = "/dav/home/user/work/a.ics", .if_match = "", .if_none_match = "", .status = status,
           .started = read_at, .ended = read_at + 0.01, .cut = cut},
          put("v1", "\"r2\"", 204, 5)};
}
// The earlier edit "vA" landed; the user's delete went out only after a failure told at 3 s.
const Json kEarlierLandedThenDeleted = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                                    write(2, "client", "put", "\"r2\"", ev("vA")),
                                                    write(5, "client", "delete", "\"r2\"", "")});
std::vector<DavRequest> kLandedThenReadFailedBeforeDelete(double read_at) {
  auto requests = kLandedThenReadFailed(read_at);
  requests.back() = {.method = "DELETE", .path = "/dav/home/user/work/a.ics", .if_match = "\"r2\"", .uid = "u1",
                     .status = 204, .started = 5, .ended = 5.1};
  return requests;
}
const Telling kDeleteFailedAt3{.id = "e1", .op = "delete", .status = 0, .at = 3};

// The user's edit meeting 412 at `location` ("collection/resource").
DavRequest refused_at(const std::string& location) {
  DavRequest r = put("v1", "\"r1\"", 412, 4);
  r.path = "/dav/home/user/" + location;
  return r;
}
// Another client moved the item home and put a copy of theirs back at work; and one where they imported a copy of
// theirs into home, the item left at work as we wrote it.
Json moved_home_and_copied_back() {
  Json copy = write(3, "other", "put", "\"r3\"", ev("v0", "o1"));
  copy["resource"] = "a-copy.ics";
  return Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                      moved_home(write(2, "other", "move", "\"r1\"", ev("v0"))), copy});
}
Json imported_home() {
  Json copy = at_home(write(2, "other", "put", "\"r2\"", ev("v0", "o1")));
  copy["resource"] = "a-copy.ics";
  return Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), copy});
}

// Our v0 and vA landed; another client put v0 back, then (after the user's edit "v1" met 412) vA when `undone_again`;
// then a write of ours stored vA.
Json undone_around_a_told_conflict(bool undone_again) {
  Json writes = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), written_at(write(2, "client", "put", "\"r2\"", ev("vA")), 1.6),
                             written_at(write(3, "other", "put", "\"r3\"", ev("v0")), 2.5)});
  if (undone_again) writes.push_back(write(5, "other", "put", "\"r5\"", ev("vA")));
  writes.push_back(write(6, "client", "put", "\"r6\"", ev("vA")));
  return writes;
}
Row listed_at_r6(const std::string& title) {
  return {.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r6\"",
          .url = "https://127.0.0.1:1/dav/home/user/work/a.ics", .summary = title};
}
// The user's edit "vA" landed with its answer lost, then another client changed it.
const Json kEarlierLandedThenChanged = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                                    write(2, "client", "put", "\"r2\"", ev("vA")),
                                                    write(4, "other", "put", "\"r4\"", ev("vA", "o1"))});
// Its resend met 412 and the copy's read failed; the copy read again at `read_at`, then what the program sent after.
std::vector<DavRequest> kHeldUntilReadAt(double read_at, std::vector<DavRequest> after = {}) {
  std::vector<DavRequest> sent{put("vA", "\"r1\"", 0, 2), put("vA", "\"r1\"", 412, 3),
                               {.method = "GET", .path = "/dav/home/user/work/a.ics", .status = 503, .started = 3.2,
                                .ended = 3.21},
                               read_back(read_at)};
  sent.insert(sent.end(), after.begin(), after.end());
  return sent;
}
// The same with the read after the 412 cut off (answered 200), and the copy read again by a pull's report of the
// calendar at `read_at`.
std::vector<DavRequest> kHeldUntilTheCalendarReadAt(double read_at) {
  return {put("vA", "\"r1\"", 0, 2), put("vA", "\"r1\"", 412, 3),
          {.method = "GET", .path = "/dav/home/user/work/a.ics", .status = 200, .started = 3.2, .ended = 3.21, .cut = true},
          {.method = "REPORT", .path = "/dav/home/user/work/", .status = 207, .started = read_at, .ended = read_at + 0.01}};
}

// The user splits the series at 3 (recorded with the title it keeps, "v0"); its write meets 412 and the copy's read
// fails, the copy read again at 5.
const std::vector<UserEdit> kSplitAt3{{UserEdit::Op::update, "v0", "work", true, 3.1, 0, {}, 3.0}};
// With `landed`, its first write was carried out with the answer lost, and its resend met 412.
std::vector<DavRequest> split_held_until_read_at_5(bool landed) {
  std::vector<DavRequest> sent{put("v0", "\"r1\"", 412, 3.1),
                               {.method = "GET", .path = "/dav/home/user/work/a.ics", .status = 503, .started = 3.3,
                                .ended = 3.31},
                               read_back(5)};
  if (landed) sent.insert(sent.begin(), put("v0", "\"r1\"", 0, 3.0));
  return sent;
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, Invariants,
    ::testing::Values(
        Outcome{"Landed", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {}, true, ""},
        Outcome{"OwnOlderTextLeft", {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0"))}),
                {}, {}, true, "a write of ours"},
        Outcome{"AnUnacknowledgedEditMayBeMissing", {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0"))}),
                {}, {}, false, ""},
        Outcome{"TheirsWonAndTheUserWasTold", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1"))}),
                {}, {told(412, 4)}, true, "", {put("v1", "\"r1\"", 412, 3)}},
        // The user's edit met another client's copy, told; a split made after the telling keeps the series' title,
        // which the run records as the edit's: the loss told is of the title the split kept.
        Outcome{"ASplitAfterAToldConflictKeepsTheTitleThatLost", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1"))}),
                {}, {told(412, 4)}, true, "", {put("v1", "\"r1\"", 412, 3)}, 5.1, std::nullopt, UserEdit::Op::update, {},
                {{UserEdit::Op::update, "v1", "work", true, 2.1, 0, {}, 2.0}}, Json::object(), "work", 4.9},
        // The conflict told was the create's, met again by a re-push before the user's edit: the edit was lost
        // after it, silently.
        Outcome{"AnEarlierConflictExcusesNoLaterEdit", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1"))}),
                {}, {told(412, 4)}, true, "no conflict told", {put("v0", "\"r1\"", 412, 3)}},
        // The edit landed with its answer lost; sent again under the older ETag it meets 412, and the server's copy
        // is our own text: no conflict.
        Outcome{"AConflictToldForOurOwnText", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {told(412, 4)}, true, "a conflict (update) told at 4.0 s while the server held a text of ours (\"v1\")",
                {put("v1", "\"r1\"", 0, 2), put("v1", "\"r1\"", 412, 3)}},
        // In a resource two events share, a write of ours of the other event carried another client's edit of the
        // item as they left it: the item's text there is still theirs, and the conflict told is sound.
        Outcome{"AConflictOverTheirPartAWriteOfOursCarried", {{"a.ics", {{"etag", "\"r3\""}, {"data", beside(ev("v0", "o1"), "w1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", beside(ev("v0"), "w0")),
                             write(2, "other", "put", "\"r2\"", beside(ev("v0", "o1"), "w0")),
                             write(3, "client", "put", "\"r3\"", beside(ev("v0", "o1"), "w1"))}),
                {}, {told(412, 4)}, true, "", {put("v1", "\"r1\"", 412, 3.5)}},
        // The same with their edit of the item unreadable, our write laying the other event first: their part is
        // carried as they left it, wherever it stands.
        Outcome{"AConflictOverTheirUnreadablePartAWriteOfOursCarried",
                {{"a.ics", {{"etag", "\"r3\""}, {"data", ahead_of(unreadable("v0", "o1"), "w1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", beside(ev("v0"), "w0")),
                             write(2, "other", "put", "\"r2\"", beside(unreadable("v0", "o1"), "w0")),
                             write(3, "client", "put", "\"r3\"", ahead_of(unreadable("v0", "o1"), "w1"))}),
                {}, {told(412, 4)}, true, "", {put("v1", "\"r1\"", 412, 3.5)}},
        // Another client's write there that changed only the other event carried the item's text as ours: a conflict
        // told over it is one for an edit that would have merged.
        Outcome{"AConflictOverOurPartTheirWriteCarried", {{"a.ics", {{"etag", "\"r2\""}, {"data", beside(ev("v0"), "w0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", beside(ev("v0"), "w0")),
                             write(2, "other", "put", "\"r2\"", beside(ev("v0"), "w0", "o1"))}),
                {}, {told(412, 4)}, true, "a conflict (update) told at 4.0 s while the server held a text of ours (\"v0\")",
                {put("v1", "\"r1\"", 412, 3)}},
        // Another client's copy that cannot be read makes the stored copy out of date, never a conflict.
        Outcome{"AnUnreadableCopyTakenForAConflict", {{"a.ics", {{"etag", "\"r2\""}, {"data", unreadable("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                             write(2, "other", "put", "\"r2\"", unreadable("v0", "o1"))}),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r2\"",
                     .url = "https://127.0.0.1:1/dav/home/user/work/a.ics", .push_status = "failed_conflict"}},
                {told(412, 4)}, true, "cannot be read, but the row is not marked out of date", {put("v1", "\"r1\"", 412, 3)}},
        Outcome{"AnUnreadableCopyMarkedOutOfDate", {{"a.ics", {{"etag", "\"r2\""}, {"data", unreadable("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                             write(2, "other", "put", "\"r2\"", unreadable("v0", "o1"))}),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r1\"",
                     .url = "https://127.0.0.1:1/dav/home/user/work/a.ics", .push_status = "failed_conflict",
                     .dirty = true, .out_of_date = true}},
                {told(412, 4)}, true, "", {put("v1", "\"r1\"", 412, 3)}},
        // The same copy given way to as a conflict the server won: the edit dropped, where it is held until the
        // user's next change. A pull lists the row out of date after it, which does not make it right.
        Outcome{"AnUnreadableCopyGivenWayToAsAConflict", {{"a.ics", {{"etag", "\"r2\""}, {"data", unreadable("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                             write(2, "other", "put", "\"r2\"", unreadable("v0", "o1"))}),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .url = "https://127.0.0.1:1/dav/home/user/work/a.ics",
                     .push_status = "failed_conflict", .out_of_date = true}},
                {told(412, 4)}, true, "given way as a conflict the server won",
                {put("v1", "\"r1\"", 412, 3), read_back(3.05)}},
        // A readable copy won and was told; only later did another client leave one that cannot be read.
        Outcome{"AConflictOverAReadableCopyThatLaterBecameUnreadable",
                {{"a.ics", {{"etag", "\"r4\""}, {"data", unreadable("v0", "o2")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1")),
                             write(5, "other", "put", "\"r4\"", unreadable("v0", "o2"))}),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .url = "https://127.0.0.1:1/dav/home/user/work/a.ics",
                     .push_status = "failed_conflict", .out_of_date = true}},
                {told(412, 4)}, true, "", {put("v1", "\"r1\"", 412, 3), read_back(3.05)}},
        Outcome{"AFailureToldAfterTheEditWasAnsweredWithASuccess", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {told(0, 3)}, true, "a failure (update, status 0)", {put("v1", "\"r1\"", 204, 2)}},
        // A write whose answer was lost may be told as failed for now: the program cannot know it landed.
        Outcome{"AFailureToldForAWriteWhoseAnswerWasLost", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {told(0, 3)}, true, "", {put("v1", "\"r1\"", 0, 2)}},
        // A success whose sender was killed before it came (or before it could record it) is a lost answer to the
        // program: its restart sends the text again and may meet a read it cannot judge. Killed well after the
        // answer, the program had heard it.
        Outcome{"AFailureToldAfterASuccessAnsweredToAKilledProgram", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {told(0, 3)}, true, "", {put("v1", "\"r1\"", 204, 2)}, 0, std::nullopt, UserEdit::Op::update,
                {2.05}},
        Outcome{"AFailureToldAfterASuccessTheProgramLivedToHear", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {told(0, 3)}, true, "a failure (update, status 0)", {put("v1", "\"r1\"", 204, 2)}, 0,
                std::nullopt, UserEdit::Op::update, {2.8}},
        // An earlier edit's resend meets 412 with a read cut short and is told as failed for now; the user's later
        // edit, queued behind it, lands a moment after. The run hears the failure after that success: within the
        // lag it is the earlier edit's, well after it a failure told for the edit the server holds.
        Outcome{"AnEarlierEditsFailureHeardJustAfterTheLaterEditLanded", kLaterEditLanded, kEarlierFailedLaterLanded,
                {kLandedAfterAFailedResend}, {told(0, 2.93)}, true, "", kResendFailedThenLaterEdit, 2.2,
                std::nullopt, UserEdit::Op::update, {}, kEarlierEdit},
        Outcome{"AFailureHeardWellAfterTheLaterEditLanded", kLaterEditLanded, kEarlierFailedLaterLanded,
                {kLandedAfterAFailedResend}, {told(0, 3.5)}, true, "a failure (update, status 0) told at 3.5 s for \"v1\"",
                kResendFailedThenLaterEdit, 2.2, std::nullopt, UserEdit::Op::update, {}, kEarlierEdit},
        // The later edit's push stopped at a failed read of the resource (the server's part of another item sharing
        // it) before its write: its failure is that unsent edit's, not the earlier one's that landed. A read failed
        // before the later edit was made is no read of its push.
        Outcome{"ALaterEditsFailureAtAReadBeforeItsWrite", kLaterEditLandedAfterAFailedRead, kEarlierThenLaterLanded,
                {kLaterLandedRow}, {told(0, 3)}, true, "", kLandedThenReadFailed(2.5), 2.2, std::nullopt,
                UserEdit::Op::update, {}, kEarlierEdit, Json::object(), "work", 2.1},
        Outcome{"AReadFailedBeforeTheLaterEditWasMade", kLaterEditLandedAfterAFailedRead, kEarlierThenLaterLanded,
                {kLaterLandedRow}, {told(0, 3)}, true, "a failure (update, status 0) told at 3.0 s for \"vA\"",
                kLandedThenReadFailed(1.8), 2.2, std::nullopt, UserEdit::Op::update, {}, kEarlierEdit, Json::object(),
                "work", 2.1},
        // A read answered 200 but cut off before its end is no read either; one read whole is no stop.
        Outcome{"ALaterEditsFailureAtAReadCutShort", kLaterEditLandedAfterAFailedRead, kEarlierThenLaterLanded,
                {kLaterLandedRow}, {told(0, 3)}, true, "", kLandedThenReadFailed(2.5, 200, true), 2.2, std::nullopt,
                UserEdit::Op::update, {}, kEarlierEdit, Json::object(), "work", 2.1},
        Outcome{"AFailureAfterAWholeReadOfTheLaterEdit", kLaterEditLandedAfterAFailedRead, kEarlierThenLaterLanded,
                {kLaterLandedRow}, {told(0, 3)}, true, "a failure (update, status 0) told at 3.0 s for \"vA\"",
                kLandedThenReadFailed(2.5, 200), 2.2, std::nullopt, UserEdit::Op::update, {}, kEarlierEdit,
                Json::object(), "work", 2.1},
        // The same for a delete, whose push reads the resource first to take the item out of it.
        Outcome{"ADeletesFailureAtAReadBeforeItsWrite", Json::object(), kEarlierLandedThenDeleted, {},
                {kDeleteFailedAt3}, true, "", kLandedThenReadFailedBeforeDelete(2.5), 2.2, std::nullopt,
                UserEdit::Op::remove, {}, kEarlierEdit, Json::object(), "work", 2.1},
        Outcome{"AReadFailedBeforeTheDeleteWasMade", Json::object(), kEarlierLandedThenDeleted, {},
                {kDeleteFailedAt3}, true, "a failure (delete, status 0) told at 3.0 s for \"vA\"",
                kLandedThenReadFailedBeforeDelete(1.8), 2.2, std::nullopt, UserEdit::Op::remove, {}, kEarlierEdit,
                Json::object(), "work", 2.1},
        Outcome{"ACommandAnsweredAsFailedAfterASuccess", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {}, false, "answered as failed at 3.0 s", {put("v1", "\"r1\"", 204, 2)}, 3.0},
        // A failure told before the text landed (the server carried it out later) is no success told as a failure.
        Outcome{"AFailureToldBeforeTheTextLanded", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(5, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {told(0, 3)}, true, "", {put("v1", "\"r1\"", 503, 2), put("v1", "\"r1\"", 204, 5)}},
        // Another client deleted the item after the user's edit was answered: theirs to do, nothing lost.
        Outcome{"AnotherClientDeletedAfterTheEdit", Json::object(),
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1")),
                             write(5, "other", "delete", "\"r3\"", "")}),
                {}, {}, true, "", {}, 3.0},
        // Deleted before the edit, which was then answered OK and dropped without a word.
        Outcome{"AnEditLostToAnotherClientsEarlierDeleteUntold", Json::object(),
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "delete", "\"r1\"", "")}),
                {}, {}, true, "answered OK, but the server has no copy", {put("v1", "\"r1\"", 412, 2.5)}, 3.0},
        // Another client deleted the resource the item shared with another event; the user's edit met 412 there,
        // then 404, and was told gone just after the other event's write (carrying nothing of the item, as the
        // server held nothing) went out and met 412 too: the telling is the edit's own, not that write's.
        Outcome{"AnEditToldGoneJustAfterTheOtherEventsWriteOfTheirGoneResource", Json::object(),
                Json::array({write(1, "client", "put", "\"r1\"", beside(ev("v0"), "w0")), write(2, "other", "delete", "\"r1\"", "")}),
                {}, {told(404, 3.05)}, true, "",
                {DavRequest{.method = "PUT", .path = "/dav/home/user/work/a.ics", .if_match = "\"r1\"", .if_none_match = "",
                            .titles = {"v1", "w0"}, .uids = {"u1", "u2"}, .status = 412, .started = 2.5, .ended = 2.6},
                 DavRequest{.method = "GET", .path = "/dav/home/user/work/a.ics", .if_match = "", .if_none_match = "",
                            .status = 404, .started = 2.95, .ended = 2.96},
                 DavRequest{.method = "PUT", .path = "/dav/home/user/work/a.ics", .if_match = "\"r1\"", .if_none_match = "",
                            .titles = {"w1"}, .uids = {"u2"}, .status = 412, .started = 3.0, .ended = 3.01}},
                2.4},
        // The user's delete answered OK, then another client stores the text again (a restore): theirs to keep.
        Outcome{"ARestoreByAnotherClientAfterTheDelete", {{"a.ics", {{"etag", "\"r4\""}, {"data", ev("v0")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "delete", "\"r1\"", ""),
                             write(4, "other", "put", "\"r4\"", ev("v0"))}),
                {}, {}, true, "", {}, 3.0, std::nullopt, UserEdit::Op::remove},
        // An update's failure told after the user's later delete landed is that update's (its text never reached
        // the server), not the delete's: the delete's own requests met 404 and then held.
        Outcome{"AnUpdatesFailureToldAfterTheUsersDeleteLanded", Json::object(),
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "delete", "\"r1\"", "")}),
                {}, {{.id = "e1", .op = "update", .status = 404, .at = 2.5}}, true, "",
                {put("v1", "\"r1\"", 412, 1.5),
                 {.method = "DELETE", .path = "/dav/home/user/work/a.ics", .if_match = "\"r1\"", .uid = "u1",
                  .status = 404, .started = 1.7, .ended = 1.75},
                 {.method = "DELETE", .path = "/dav/home/user/work/a.ics", .if_match = "\"r1\"", .uid = "u1",
                  .status = 204, .started = 1.9, .ended = 2.0}},
                2.0, std::nullopt, UserEdit::Op::remove},
        // The user's edit, sent after the user's move and carried out only after its sender was killed, is that
        // edit landing where the move took the item, not a copy the server brought back.
        Outcome{"AnEditSentAfterAMoveAndCarriedOutAfterItsSenderDied", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), late(write(2, "client", "put", "\"r3\"", ev("v1")), 4)}),
                {kClean}, {}, true, "", {put("v1", "\"r1\"", 204, 2)}, 2.1, std::nullopt, UserEdit::Op::update, {3},
                {{UserEdit::Op::move, "", "work", true, 1.5}}},
        // The user's edit lost to another client's copy, told; an occurrence edited over the copy that won, then
        // the series moved: what the server holds is that copy with the occurrence's edit, nothing lost untold.
        Outcome{"AnOccurrenceEditedOverTheCopyThatWonThenMoved", {{"a.ics", {{"etag", "\"r3\""}, {"data", kWonAndOccurrence}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("w", "o1")),
                             write(3, "client", "put", "\"r3\"", kWonAndOccurrence)}),
                {kClean}, {{.id = "e1", .op = "update", .status = 412, .at = 2.2}}, true, "",
                {put("v2", "\"r1\"", 412, 2), {.method = "PUT", .path = "/dav/home/user/work/a.ics", .if_match = "\"r2\"",
                  .uid = "u1", .titles = {"w", "x1"}, .status = 204, .started = 3, .ended = 3.1}},
                3.5, std::nullopt, UserEdit::Op::move, {},
                {{UserEdit::Op::update, "v2", "work", true, 1.5},
                 {UserEdit::Op::exception, "x1", "work", true, 2.9, 2}}},
        // The same over another client's restore of the item's first text, which bears no mark of theirs.
        Outcome{"AnOccurrenceEditedOverARestoreThatWon", {{"a.ics", {{"etag", "\"r3\""}, {"data", kRestoreAndOccurrence}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0")),
                             write(3, "client", "put", "\"r3\"", kRestoreAndOccurrence)}),
                {kClean}, {{.id = "e1", .op = "update", .status = 412, .at = 2.2}}, true, "",
                {put("v2", "\"r1\"", 412, 2), {.method = "PUT", .path = "/dav/home/user/work/a.ics", .if_match = "\"r2\"",
                  .uid = "u1", .titles = {"v0", "x1"}, .status = 204, .started = 3, .ended = 3.1}},
                3.5, std::nullopt, UserEdit::Op::move, {},
                {{UserEdit::Op::update, "v2", "work", true, 1.5},
                 {UserEdit::Op::exception, "x1", "work", true, 2.9, 2}}},
        // A create the server held while the program was killed, sent again and moved by the user (the move's
        // answer cut, told as failed, though the server carried it out), then carried out at the old place: a copy
        // the server brought back, listed like another client's, no second copy of the program's.
        Outcome{"ACreateCarriedOutAfterAMoveWhoseAnswerWasCut", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v0")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), moved_home(write(2, "client", "move", "\"r1\"", ev("v0"))),
                             late(write(1, "client", "put", "\"r3\"", ev("v0")), 3)}),
                {{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r1\"",
                  .url = "https://127.0.0.1:1/dav/home/user/home/a.ics"},
                 kListedAgainAt("\"r3\"")},
                {}, false, "", {}, 2.0, std::nullopt, UserEdit::Op::move, {1.5}, {},
                {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}}, "home"},
        // Such a copy brought back where the user's move took the item from, which another client then deletes and
        // restores there: still not a second copy of the program's.
        Outcome{"ABroughtBackCopyAnotherClientDeletesAndRestores", {{"a.ics", {{"etag", "\"r5\""}, {"data", ev("v0")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), moved_home(write(2, "client", "move", "\"r1\"", ev("v0"))),
                             late(write(1, "client", "put", "\"r3\"", ev("v0")), 3), write(4, "other", "delete", "\"r3\"", ""),
                             write(5, "other", "put", "\"r5\"", ev("v0"))}),
                {{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r1\"",
                  .url = "https://127.0.0.1:1/dav/home/user/home/a.ics"},
                 kListedAgainAt("\"r5\"")},
                {}, false, "", {}, 2.0, std::nullopt, UserEdit::Op::move, {1.5}, {},
                {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}}, "home"},
        // The user's edit landed; then another client moved the copy the server had brought back over it and edited
        // that: the edit is lost to them, not to the program, which takes their copy as any other change of theirs.
        Outcome{"AnEditThatLandedReplacedByAnotherClientsMove", {{"a.ics", {{"etag", "\"r6\""}, {"data", ev("v0", "o1")}}}},
                replaced_at_home(true), {kMovedBackToWork}, {}, true, "", {}, 7.1, std::nullopt, UserEdit::Op::move,
                {2.5}, kMovedHomeAndEdited},
        // The same move, over a place the edit answered OK never reached: still an edit lost untold.
        Outcome{"AnEditThatNeverLandedIsNoneAnotherClientsMoveReplaced",
                {{"a.ics", {{"etag", "\"r6\""}, {"data", ev("v0", "o1")}}}}, replaced_at_home(false), {kMovedBackToWork},
                {}, true, "\"v1\" answered OK, but the server holds \"v0\"", {}, 7.1, std::nullopt, UserEdit::Op::move,
                {2.5}, kMovedHomeAndEdited},
        // Another client moved the copy the server had brought back over the item, unedited, and the user's next
        // edit met 412 there: the copy is the server's doing, not a text of ours, and may win as a conflict told.
        // The same copy written by a live sender is ours, and no conflict.
        Outcome{"ACopyBroughtBackAndMovedOverTheItemMayWin", Json::object(), moved_over_home(true), {kLostAtHome},
                {told(412, 5.2)}, false, "", kMetAtHome, 5.2, std::nullopt, UserEdit::Op::update, {2.5},
                kMovedHome, kHeldAtHome, "home"},
        Outcome{"OurCopyMovedOverTheItemIsNoConflict", Json::object(), moved_over_home(false), {kLostAtHome},
                {told(412, 5.2)}, false, "a conflict (update) told at 5.2 s while the server held a text of ours (\"v0\")",
                kMetAtHome, 5.2, std::nullopt, UserEdit::Op::update, {2.5}, kMovedHome, kHeldAtHome, "home"},
        Outcome{"ADeleteThatDidNotHold", {{"a.ics", {{"etag", "\"r4\""}, {"data", ev("v0")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "delete", "\"r1\"", ""),
                             write(4, "client", "put", "\"r4\"", ev("v0"))}),
                {}, {}, true, "deleted (answered OK) but still on the server", {}, 3.0, std::nullopt, UserEdit::Op::remove},
        Outcome{"HealedInTime", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}}, Json::array(), {kClean}, {}, true, "",
                {}, 0, Healing{.last_fault_at = 10, .settled_at = 25}},
        Outcome{"HealedTooSlowly", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}}, Json::array(), {kClean}, {}, true,
                "did not end within 30.0 s of the last fault (settled after 35.0 s)", {}, 0,
                Healing{.last_fault_at = 10, .settled_at = 45, .unsettled = {"event row e1"}}},
        Outcome{"NeverHealed", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}}, Json::array(), {kClean}, {}, true,
                "never settled", {}, 0, Healing{.last_fault_at = 10, .unsettled = {"event row e1"}}},
        // A request waiting on an answer the server held until 30 s: the bound counts from then.
        Outcome{"HealedSoonAfterAHeldAnswer", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}}, Json::array(), {kClean},
                {}, true, "", {}, 0, Healing{.last_fault_at = 10, .settled_at = 45, .held_until = 30}},
        Outcome{"TheirsWonSilently", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1"))}),
                {}, {}, true, "no conflict told"},
        Outcome{"TheirsWrittenOverBlind", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1")),
                             write(3, "client", "put", "\"r3\"", ev("v1"))}),
                {}, {}, true, "written over by a text not made from it"},
        Outcome{"TheirsKeptUnderTheUsersEdit", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1")),
                             write(3, "client", "put", "\"r3\"", ev("v1", "o1"))}),
                {kClean}, {}, true, ""},
        Outcome{"TwiceOnTheServer", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}, {"b.ics", {{"etag", "\"r4\""}, {"data", ev("v1")}}}},
                Json::array(), {}, {}, true, "2 times"},
        Outcome{"CleanRowWithAnotherETag", {{"a.ics", {{"etag", "\"r5\""}, {"data", ev("v1")}}}},
                Json::array(), {kClean}, {}, true, "the server's is \"r5\""},
        Outcome{"ACreateOfAnItemSentUnderAnETag", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array(), {kClean}, {}, true, "If-None-Match *",
                {{"PUT", "/dav/home/user/work/a.ics", "", "*"}, {"PUT", "/dav/home/user/work/a.ics", "\"r1\"", ""},
                 {"PUT", "/dav/home/user/work/a.ics", "", "*"}}},
        // A delete of ours the server carried out empties the address: a create may go there again. One whose
        // answer never came may not have landed, and the address still counts as holding our copy.
        Outcome{"ACreateAfterOurDeleteOfItLanded", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array(), {kClean}, {}, true, "",
                {{"PUT", "/dav/home/user/work/a.ics", "", "*"}, {.method = "DELETE", .path = "/dav/home/user/work/a.ics",
                 .if_match = "\"r1\"", .status = 204}, {"PUT", "/dav/home/user/work/a.ics", "", "*"}}},
        Outcome{"ACreateAfterOurDeleteOfItGotNoAnswer", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array(), {kClean}, {}, true, "If-None-Match *",
                {{"PUT", "/dav/home/user/work/a.ics", "", "*"}, {.method = "DELETE", .path = "/dav/home/user/work/a.ics",
                 .if_match = "\"r1\"", .status = 0}, {"PUT", "/dav/home/user/work/a.ics", "", "*"}}},
        Outcome{"ACreateSentAgainBeforeAnyETagWasKnown", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array(), {kClean}, {}, true, "",
                {{"PUT", "/dav/home/user/work/a.ics", "", "*"}, {"PUT", "/dav/home/user/work/a.ics", "", "*"}}},
        // A create the server carried out after its sender was gone and after the user's delete: the server's
        // doing, listed again; a copy written after the delete any other way is the delete lost.
        Outcome{"BroughtBackByTheServerAndListed", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}},
                then(kCreatedThenDeleted, late(write(3, "client", "put", "\"r2\"", ev("v0")))), {kListedAgain}, {},
                true, "", {}, 2, std::nullopt, UserEdit::Op::remove},
        Outcome{"BroughtBackByTheServerButNotListed", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}},
                then(kCreatedThenDeleted, late(write(3, "client", "put", "\"r2\"", ev("v0")))), {}, {}, true,
                "not listed clean", {}, 2, std::nullopt, UserEdit::Op::remove},
        Outcome{"WrittenAgainAfterTheDeleteByALiveSender", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}},
                then(kCreatedThenDeleted, write(3, "client", "put", "\"r2\"", ev("v0"))), {kListedAgain}, {}, true,
                "deleted (answered OK) but still on the server", {}, 2, std::nullopt, UserEdit::Op::remove},
        // Carried out after its sender was gone, but before the user's delete was answered.
        Outcome{"ALateCreateBeforeTheDeleteIsNoReason", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}},
                Json::array({late(write(1, "client", "put", "\"r2\"", ev("v0")), 1.5)}), {kListedAgain}, {}, true,
                "deleted (answered OK) but still on the server", {}, 2, std::nullopt, UserEdit::Op::remove},
        // A delete that met 404 at the old address, read where the item went and gave way to another client's copy
        // there: the 412 it tells names the delete, not an earlier write of the item that met 412.
        Outcome{"ADeleteThatGaveWayWhereTheItemWentIsTold", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1"))}),
                {}, {{.id = "e1", .op = "delete", .status = 412, .at = 3.2}}, true, "",
                {put("v0", "\"r1\"", 412, 2.5),
                 {.method = "DELETE", .path = "/dav/home/user/work/a.ics", .if_match = "\"r1\"", .status = 404,
                  .started = 3.0, .ended = 3.1}},
                3.1, std::nullopt, UserEdit::Op::remove},
        // Another client copied the item beside itself: the server holds it twice, which is theirs to do. The
        // user's delete cannot tell which copy is the item and gives way to both, told; counted done untold, the
        // copies living on, it is a lost delete. A second copy of the program's own is still a fault.
        Outcome{"ADeleteThatGaveWayAmongSeveralCopiesIsTold", kTwoCopies, copied_beside("other"), {},
                {{.id = "e1", .op = "delete", .status = 412, .at = 3.2}}, true, "", {kDeleteMet404}, 3.1, std::nullopt,
                UserEdit::Op::remove},
        Outcome{"ADeleteCountedDoneAmongSeveralCopiesIsLost", kTwoCopies, copied_beside("other"), {}, {}, true,
                "deleted (answered OK) but still on the server", {kDeleteMet404}, 3.1, std::nullopt,
                UserEdit::Op::remove},
        // Another client moved the item home; the user's delete found it gone from work, where its rows stood, and
        // is done: the copy at home is an item of its own, which the program must list.
        Outcome{"ADeleteDoneWhereItsRowsStoodLeavesTheMovedCopyListed", Json::object(), kMovedHomeByAnother,
                {kListedAtHome}, {}, true, "", {kDeleteAtWorkMet404}, 3.1, std::nullopt, UserEdit::Op::remove, {}, {},
                kOneAtHome},
        Outcome{"ADeleteDoneWhereItsRowsStoodWithTheMovedCopyNotListedIsLost", Json::object(), kMovedHomeByAnother,
                {}, {}, true, "deleted (answered OK) but still on the server", {kDeleteAtWorkMet404}, 3.1, std::nullopt,
                UserEdit::Op::remove, {}, {}, kOneAtHome},
        // A copy it cannot read there the program cannot list: the delete is done all the same.
        Outcome{"ADeleteDoneWhereItsRowsStoodLeavesAMovedCopyItCannotReadUnlisted", Json::object(),
                kMovedHomeUnreadableByAnother, {}, {}, true, "", {kDeleteAtWorkMet404}, 3.1, std::nullopt,
                UserEdit::Op::remove, {}, {}, kOneUnreadableAtHome},
        // Another client copied the item home and deleted it at work; the user's edit followed it home; they then
        // restored it at work, and the user deleted the copy home: their restore is an item of theirs in a calendar
        // the item had left, which the program lists. Not listed, it is a lost delete; the user's copy left behind
        // is one too.
        Outcome{"ADeleteOfTheCopyAnEditFollowedLeavesTheirRestoreWhereItWasListed", kOneAtWork, kRestoredWhereItLeft,
                {kListedAtWork}, {}, true, "", {}, 6.1, std::nullopt, UserEdit::Op::remove, {}, kFollowedHome,
                Json::object(), "home"},
        Outcome{"ADeleteOfTheCopyAnEditFollowedWithTheirRestoreNotListedIsLost", kOneAtWork, kRestoredWhereItLeft,
                {}, {}, true, "deleted (answered OK) but still on the server", {}, 6.1, std::nullopt,
                UserEdit::Op::remove, {}, kFollowedHome, Json::object(), "home"},
        Outcome{"ADeleteThatLeftTheCopyAnEditFollowedIsLostBesideTheirRestore", kOneAtWork, kRestoredWhereItLeft,
                {kListedAtWork}, {}, true, "deleted (answered OK) but still on the server", {}, 6.1, std::nullopt,
                UserEdit::Op::remove, {}, kFollowedHome, {{"a-copy.ics", {{"etag", "\"r4\""}, {"data", ev("v1")}}}},
                "home"},
        // Another client's edit of the other event of a shared resource drops the line theirs had put into the
        // item's part: a change of theirs made after the user's edit, which a delete refused over it and told gives
        // way to. Made before that edit, their change was there to be seen, and excuses no delete.
        Outcome{"ADeleteToldRefusedOverTheirChangeOfItsPartInASharedResourceGivesWay", kSharedAfterTheirDrop,
                their_drop_of_the_mark(3), {}, {{.id = "e1", .op = "delete", .status = 412, .at = 4.2}}, true, "",
                {kDeleteMet412}, 4.1, std::nullopt, UserEdit::Op::remove, {}, kRefusedEditAt2},
        Outcome{"ADeleteToldRefusedOverTheirChangeMadeBeforeTheUsersEditIsLost", kSharedAfterTheirDrop,
                their_drop_of_the_mark(2), {}, {{.id = "e1", .op = "delete", .status = 412, .at = 4.2}}, true,
                "deleted (answered OK) but still on the server", {kDeleteMet412}, 4.1, std::nullopt,
                UserEdit::Op::remove, {}, kRefusedEditAt2},
        // Another client moved their import of the item into the item's calendar beside it: still an item of
        // theirs, no copy the user's landed edit is judged by. With the edit missing from the item's own resource,
        // the import beside it excuses nothing.
        Outcome{"AnImportMovedBesideTheItemIsStillTheirs", import_beside("\"r3\"", "v1"), import_moved_beside(true),
                {kClean}, {}, true, ""},
        Outcome{"AnImportMovedBesideTheItemExcusesNoLostEdit", import_beside("\"r1\"", "v0"),
                import_moved_beside(false),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r1\"",
                     .url = "https://127.0.0.1:1/dav/home/user/work/a.ics"}},
                {}, true, "a write of ours"},
        // Another client moved the item home and left a copy of it at work: the program lists each, and the user's
        // edit of the one at work is judged on that copy, where it landed. An edit that landed nowhere is lost.
        Outcome{"AnEditOfTheCopyLeftWhereTheItemWasLandsThere", {{"a-copy.ics", {{"etag", "\"r4\""}, {"data", ev("v1")}}}},
                moved_home_with_a_copy_left(true), {kOnTheCopyLeft, kListedAtHome}, {}, true, "", {}, 0, std::nullopt,
                UserEdit::Op::update, {}, {}, kOneAtHome},
        Outcome{"AnEditOfTheCopyLeftWhereTheItemWasLandingNowhereIsLost",
                {{"a-copy.ics", {{"etag", "\"r3\""}, {"data", ev("v0")}}}}, moved_home_with_a_copy_left(false),
                {[] {
                   Row r = kOnTheCopyLeft;
                   r.etag = "\"r3\"";
                   r.summary = "v0";
                   return r;
                 }(),
                 kListedAtHome}, {}, true, "answered OK, but the server holds \"v0\"", {}, 0,
                std::nullopt, UserEdit::Op::update, {}, {}, kOneAtHome},
        Outcome{"ASecondCopyOfOursIsTwice", kTwoCopies, copied_beside("client"), {}, {}, false, "on the server 2 times"},
        Outcome{"StillWaiting", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array(),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .push_status = "failed_transient", .dirty = true}},
                {}, true, "still unsent"},
        // Another client deleted the item and the user's edit, meeting 412 then 404, was refused as gone, told. The
        // row may hold it while nothing is there; once the other client has restored the item, the row gives way.
        Outcome{"AnEditRefusedAsGoneWhileNothingIsThere", Json::object(),
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "delete", "\"r1\"", "")}),
                {kRefusedAsGone}, {told(404, 3.2)}, false, "", {put("v1", "\"r1\"", 412, 3), kReadMet404}},
        // Given up as a conflict and shown clean, the row tells the user nothing: with no telling the edit is lost.
        Outcome{"AConflictRowWithNoTellingExcusesNothing", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1"))}),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r2\"",
                     .url = "https://127.0.0.1:1/dav/home/user/work/a.ics", .push_status = "failed_conflict"}},
                {}, true, "no conflict told", {put("v1", "\"r1\"", 412, 3)}},
        // The edit went out under the ETag of their copy, its mark kept, but with our older copy's CLASS.
        Outcome{"AnotherClientsValueReplacedByOurOlderOne",
                {{"a.ics", {{"etag", "\"r3\""}, {"data", ev_class("v1", "o1", "")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                             write(2, "other", "put", "\"r2\"", ev_class("v0", "o1", "PRIVATE")),
                             write(3, "client", "put", "\"r3\"", ev_class("v1", "o1", ""))}),
                {kClean}, {}, true, "its CLASS:PRIVATE was replaced by none", {put("v1", "\"r2\"", 204, 3)}},
        Outcome{"AnotherClientsValueKept", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev_class("v1", "o1", "PRIVATE")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                             write(2, "other", "put", "\"r2\"", ev_class("v0", "o1", "PRIVATE")),
                             write(3, "client", "put", "\"r3\"", ev_class("v1", "o1", "PRIVATE"))}),
                {kClean}, {}, true, "", {put("v1", "\"r2\"", 204, 3)}},
        Outcome{"AnEditRefusedAsGoneHeldOverTheCopyBroughtBack", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v0")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "delete", "\"r1\"", ""),
                             write(4, "other", "put", "\"r3\"", ev("v0"))}),
                {kRefusedAsGone}, {told(404, 3.2)}, false, "is held as refused (404, gone) while the server holds it",
                {put("v1", "\"r1\"", 412, 3), kReadMet404}},
        // The same edit answered OK, then told gone; another client brought the item back after that telling, and a
        // write of ours of the other event of the resource carries it as they left it: the row gave way, nothing lost.
        // With no telling the edit is lost; a copy brought back before the telling was there to edit.
        Outcome{"AnEditToldGoneThenBroughtBackByAnotherClient", kBroughtBackBeside, kGoneThenBroughtBack, {kGaveWay},
                {told(404, 3.2)}, true, "", {put("v1", "\"r1\"", 412, 3), kReadMet404}},
        Outcome{"AnEditBroughtBackUntoldIsLost", kBroughtBackBeside, kGoneThenBroughtBack, {kGaveWay}, {}, true,
                "\"v1\" answered OK, but the server holds \"v0\"", {put("v1", "\"r1\"", 412, 3), kReadMet404}},
        Outcome{"AnEditToldGoneAfterTheItemWasBack", kBroughtBackBeside, kGoneThenBroughtBack, {kGaveWay},
                {told(404, 4.5)}, true, "\"v1\" answered OK, but the server holds \"v0\"",
                {put("v1", "\"r1\"", 412, 3), kReadMet404}},
        // The user's delete, done (404) after another client's delete of the resource, then their restore of it,
        // carried as they left it by a write of ours of the other event: theirs to keep. Restored before the delete
        // was answered, the copy is one the delete should have taken out.
        Outcome{"ADeleteThenAnotherClientsRestoreCarriedByOurWriteBeside", kBroughtBackBeside, kGoneThenBroughtBack,
                {kGaveWay}, {}, true, "", {kDeleteAtWorkMet404}, 3.1, std::nullopt, UserEdit::Op::remove},
        Outcome{"ARestoreBeforeTheDeleteWasAnsweredIsNoReason", kBroughtBackBeside, kGoneThenBroughtBack, {kGaveWay},
                {}, true, "deleted (answered OK) but still on the server", {kDeleteAtWorkMet404}, 4.5, std::nullopt,
                UserEdit::Op::remove},
        // The server refused every create of the item for good and the user was told: it never had a copy.
        Outcome{"ACreateRefusedForGoodNeverHeld", Json::object(), Json::array(), {kRefusedForGood}, {told(403, 3.2)},
                true, "", {put("v1", "", 403, 3)}},
        // A refusal told excuses no copy that went missing after the server held one.
        Outcome{"ARefusalToldExcusesNoCopyThatWentMissing", Json::object(),
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0"))}), {kRefusedForGood}, {told(403, 3.2)},
                true, "answered OK, but the server has no copy", {put("v1", "\"r1\"", 403, 3)}},
        // With copies of the item in two calendars, a conflict told is judged by the copy at the address the refused
        // write went to, whichever of them the record lists first.
        Outcome{"AConflictToldOverTheirCopyWhereTheWriteWent", {{"a-copy.ics", {{"etag", "\"r3\""}, {"data", ev("v0", "o1")}}}},
                moved_home_and_copied_back(),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r3\"",
                     .url = "https://127.0.0.1:1/dav/home/user/work/a-copy.ics", .push_status = "failed_conflict"},
                 Row{.kind = ItemKind::event, .id = "e2", .uid = "u1", .etag = "\"r1\"",
                     .url = "https://127.0.0.1:1/dav/home/user/home/a.ics"}},
                {told(412, 4.5)}, false, "", {refused_at("work/a-copy.ics")}, 0, std::nullopt, UserEdit::Op::update,
                {}, {}, kOneAtHome},
        Outcome{"AConflictToldOverOurCopyWhereTheWriteWent", {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}},
                imported_home(),
                {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r1\"",
                     .url = "https://127.0.0.1:1/dav/home/user/work/a.ics", .push_status = "failed_conflict"},
                 Row{.kind = ItemKind::event, .id = "e2", .uid = "u1", .etag = "\"r2\"",
                     .url = "https://127.0.0.1:1/dav/home/user/home/a-copy.ics"}},
                {told(412, 4.5)}, false, "a conflict (update) told at 4.5 s while the server held a text of ours (\"v0\")",
                {refused_at("work/a.ics")}, 0, std::nullopt, UserEdit::Op::update, {}, {},
                {{"a-copy.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}}},
        // The user's edit met another client's undo (our v0 put back), told; they undid again (our vA put back),
        // and a write of ours (an occurrence's edit) carried that copy: the title held is theirs, the loss told. Our
        // own older vA written over their v0 after the telling is still a lost edit.
        Outcome{"AConflictToldThenTheirNextUndoCarriedByAWriteOfOurs", {{"a.ics", {{"etag", "\"r6\""}, {"data", ev("vA")}}}},
                undone_around_a_told_conflict(true), {listed_at_r6("vA")}, {told(412, 4)}, true, "",
                {put("v1", "\"r2\"", 412, 3)}, 2.9, std::nullopt, UserEdit::Op::update, {}, kEarlierEdit},
        Outcome{"AConflictToldThenOurOlderTextWrittenOverTheirs", {{"a.ics", {{"etag", "\"r6\""}, {"data", ev("vA")}}}},
                undone_around_a_told_conflict(false), {listed_at_r6("vA")}, {told(412, 4)}, true, "a write of ours",
                {put("v1", "\"r2\"", 412, 3)}, 2.9, std::nullopt, UserEdit::Op::update, {}, kEarlierEdit},
        // The edit "vA" landed with its answer lost; sent again it met 412 over itself and the copy's read failed, so
        // the row was held out of date with the user's next edit "v1". Another client then changed "vA": the conflict
        // told once the copy read is over their copy, and so is the one the held edit's own push meets. Read as our
        // own text then, or read right after the 412, the conflict told is one over our own text.
        Outcome{"AConflictToldOnTheCopyReadAfterAFailedRead", {{"a.ics", {{"etag", "\"r4\""}, {"data", ev("vA", "o1")}}}},
                kEarlierLandedThenChanged, {}, {told(412, 5.02), told(412, 5.2)}, true, "",
                kHeldUntilReadAt(5, {put("v1", "\"r1\"", 412, 5.03), read_back(5.14)}), 0, std::nullopt,
                UserEdit::Op::update, {}, kEarlierEdit},
        Outcome{"AConflictToldOnOurCopyReadAfterAFailedRead", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("vA")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r2\"", ev("vA"))}),
                {}, {told(412, 5.02)}, false, "a conflict (update) told at 5.0 s while the server held a text of ours (\"vA\")",
                kHeldUntilReadAt(5), 0, std::nullopt, UserEdit::Op::update, {}, kEarlierEdit},
        // Their change landed between the 412 and the pull that read the copy again, the read right after the 412
        // cut off: the conflict told is over their copy. Read as our own text by that pull, it is over ours.
        Outcome{"AConflictToldOnTheCopyAPullReadAfterACutRead", {{"a.ics", {{"etag", "\"r4\""}, {"data", ev("vA", "o1")}}}},
                kEarlierLandedThenChanged, {}, {told(412, 5.02)}, false, "", kHeldUntilTheCalendarReadAt(5), 0,
                std::nullopt, UserEdit::Op::update, {}, kEarlierEdit},
        Outcome{"AConflictToldOnOurCopyAPullReadAfterACutRead", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("vA")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r2\"", ev("vA"))}),
                {}, {told(412, 5.02)}, false, "a conflict (update) told at 5.0 s while the server held a text of ours (\"vA\")",
                kHeldUntilTheCalendarReadAt(5), 0, std::nullopt, UserEdit::Op::update, {}, kEarlierEdit},
        // With no later edit, their change carried the user's text: no edit of the user's was lost to it.
        Outcome{"AConflictToldOverTheirChangeOfOurLatestText", {{"a.ics", {{"etag", "\"r4\""}, {"data", ev("vA", "o1")}}}},
                kEarlierLandedThenChanged, {}, {told(412, 5.02)}, false,
                "a conflict (update) told at 5.0 s over another client's change of a text of ours (\"vA\")",
                kHeldUntilReadAt(5), 0, std::nullopt, UserEdit::Op::update, {}, kEarlierEdit, Json::object(), "work", 6},
        // A split keeps the series' title ("v0"): made after another client's change of the create's text, its
        // write met 412, and the conflict told over their copy, read once it read again, is the split's loss.
        Outcome{"AConflictToldForASplitMadeAfterTheirChange", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "other", "put", "\"r2\"", ev("v0", "o1"))}),
                {}, {told(412, 5.02)}, false, "", split_held_until_read_at_5(false), 0, std::nullopt, UserEdit::Op::update, {},
                kSplitAt3, Json::object(), "work", 6},
        // The same split landed (its answer lost) before their change: their copy holds it, and nothing was lost.
        Outcome{"AConflictToldOverTheirChangeOfALandedSplit", {{"a.ics", {{"etag", "\"r4\""}, {"data", ev("v0", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), written_at(write(2, "client", "put", "\"r2\"", ev("v0")), 3.05),
                             write(4, "other", "put", "\"r4\"", ev("v0", "o1"))}),
                {}, {told(412, 5.02)}, false,
                "a conflict (update) told at 5.0 s over another client's change of a text of ours (\"v0\")",
                split_held_until_read_at_5(true), 0, std::nullopt, UserEdit::Op::update, {}, kSplitAt3, Json::object(), "work", 6},
        Outcome{"AConflictToldLateOnOurCopyReadRightAfterThe412", {{"a.ics", {{"etag", "\"r4\""}, {"data", ev("vA", "o1")}}}},
                kEarlierLandedThenChanged, {}, {told(412, 5.02)}, false,
                "a conflict (update) told at 5.0 s while the server held a text of ours (\"vA\")",
                {put("vA", "\"r1\"", 0, 2), put("vA", "\"r1\"", 412, 3), read_back(3.2), read_back(5)}, 0, std::nullopt,
                UserEdit::Op::update, {}, kEarlierEdit},
        // The user's edit of the second occurrence landed, another client put the text before it back, and the
        // user's next edit went out over their copy: the occurrence's edit is theirs to have undone, nothing told.
        Outcome{"AnOccurrenceEditUndoneByAnotherClientThenEditedOver", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r2\"", kRestoreAndOccurrence),
                             write(3, "other", "put", "\"r1\"", ev("v0")), write(4, "client", "put", "\"r3\"", ev("v1"))}),
                {kClean}, {}, true, "", {}, 4.1, std::nullopt, UserEdit::Op::update, {},
                {{UserEdit::Op::exception, "x1", "work", true, 2.1, 2}}},
        // A write of ours that dropped the occurrence's edit before another client wrote over it: lost by us.
        Outcome{"AnOccurrenceEditDroppedByUsBeforeAnotherClientsWrite", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r2\"", kRestoreAndOccurrence),
                             write(3, "client", "put", "\"r5\"", ev("v0")), write(4, "other", "put", "\"r6\"", ev("v0", "o1")),
                             write(5, "client", "put", "\"r3\"", ev("v1", "o1"))}),
                {kClean}, {}, true, "occurrence 2's edit \"x1\" answered OK, but the server's series does not hold it", {},
                5.1, std::nullopt, UserEdit::Op::update, {}, {{UserEdit::Op::exception, "x1", "work", true, 2.1, 2}}},
        // Another client's change that kept the occurrence's edit, then a write of ours without it: lost by us.
        Outcome{"AnOccurrenceEditKeptByAnotherClientThenDroppedByUs", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1", "o1")}}}},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r2\"", kRestoreAndOccurrence),
                             write(3, "other", "put", "\"r6\"", kWonAndOccurrence), write(4, "client", "put", "\"r3\"", ev("v1", "o1"))}),
                {kClean}, {}, true, "occurrence 2's edit \"x1\" answered OK, but the server's series does not hold it", {},
                4.1, std::nullopt, UserEdit::Op::update, {}, {{UserEdit::Op::exception, "x1", "work", true, 2.1, 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Another client's copy won over the user's edit and the page was told; then the user moved the item, which carries
// that copy: the move is no content edit that the conflict fails to excuse. Untold, the lost edit is a fault. An
// answer between them (refused for good) sets no title either.
TEST(Invariants, AMoveAfterAToldConflictCarriesTheCopyThatWon) {
  Json move = write(4, "client", "move", "\"r2\"", ev("v0", "o1"));
  move["to"] = {"home", "a.ics"};
  for (const bool answered_between : {false, true})
  for (const bool told_conflict : {true, false}) {
    SCOPED_TRACE(std::string(told_conflict ? "conflict told" : "nothing told") + (answered_between ? ", answered" : ""));
    Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
    item.edits = {{UserEdit::Op::create, "v0", "work", true, 1}, {UserEdit::Op::update, "v1", "work", true, 2.5}};
    if (answered_between) item.edits.push_back({UserEdit::Op::answer, "v1", "work", false, 3.5, 0, "DECLINED", 3.4});
    item.edits.push_back({UserEdit::Op::move, "v1", "home", true, 4});
    Observed seen;
    seen.calendars = {{"work", {{"resources", Json::object()}}},
                      {"home", {{"resources", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}}}}}}}};
    seen.books = Json::object();
    seen.history = {{"writes", Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                            write(2, "other", "put", "\"r2\"", ev("v0", "o1")), move})},
                    {"served", Json::array({"\"r2\""})}};
    seen.rows = {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r2\"",
                     .url = "https://127.0.0.1:1/dav/home/user/home/a.ics"}};
    seen.requests = {put("v1", "\"r1\"", 412, 2.4)};
    if (told_conflict) seen.told = {told(412, 3)};
    const auto found = check_invariants({item}, seen);
    if (told_conflict) {
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    } else {
      ASSERT_FALSE(found.empty());
      EXPECT_NE(found[0].find("with no conflict told"), std::string::npos) << ::testing::PrintToString(found);
    }
  }
}

// The server carried out a move and answered 200, and the command answered it as failed; the user moved the item
// to the same calendar again after. The MOVE is the first move's, whose command was waiting for it.
TEST(Invariants, AMoveAnsweredWithASuccessButToldAsFailedIsCaughtWhateverMovesFollow) {
  Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
  item.edits = {{UserEdit::Op::create, "v0", "work", true, 1},
                {UserEdit::Op::move, "v0", "home", false, 3},
                {UserEdit::Op::move, "v0", "home", true, 5}};
  Json move = write(2, "client", "move", "\"r1\"", ev("v0"));
  move["to"] = {"home", "a.ics"};
  Observed seen;
  seen.calendars = {{"work", {{"resources", Json::object()}}},
                    {"home", {{"resources", {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}}}}}};
  seen.books = Json::object();
  seen.history = {{"writes", Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), move})},
                  {"served", Json::array()}};
  seen.rows = {Row{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r1\"",
                   .url = "https://127.0.0.1:1/dav/home/user/home/a.ics"}};
  seen.requests = {{.method = "MOVE", .path = "/dav/home/user/work/a.ics", .if_match = "", .if_none_match = "",
                    .destination = "https://127.0.0.1:1/dav/home/user/home/a.ics", .status = 200, .started = 2,
                    .ended = 2.1}};
  const auto found = check_invariants({item}, seen);
  ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
  EXPECT_NE(found[0].find("its move to home answered as failed at 3.0 s"), std::string::npos) << found[0];
}

// The user answered ACCEPTED, edited the title (the PUT of the edit carries that PARTSTAT, sent once the edit's turn
// came, after the next answer was made), and answered ACCEPTED again, refused for good: that answer's own write never
// landed, and the server's copy is the edit's. Answered TENTATIVE first, the edit carried TENTATIVE, and a copy with
// ACCEPTED is that last answer's own: answered as failed after it landed.
TEST(Invariants, AnAnswerRepeatingThePartstatAnEditAlreadyCarriedMayBeRefused) {
  const auto answered = [](const std::string& title, const std::string& partstat) {
    std::string text = ev(title);
    text.insert(text.find("END:VEVENT"), "ATTENDEE;PARTSTAT=" + partstat + ":mailto:user@example.com\r\n");
    return text;
  };
  const auto answer_put = [](const std::string& title, const std::string& partstat, int status, double started) {
    DavRequest r = put(title, "\"r\"", status, started);
    r.partstat = partstat;
    return r;
  };
  for (const std::string first : {"ACCEPTED", "TENTATIVE"}) {
    SCOPED_TRACE(first);
    Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
    item.edits = {{UserEdit::Op::create, "v0", "work", true, 0.5},
                  {UserEdit::Op::answer, "v0", "work", true, 1.1, 0, first, 1.0},
                  {UserEdit::Op::update, "v1", "work", true, 2.05, 0, {}, 2.0},
                  {UserEdit::Op::answer, "v1", "work", false, 3.0, 0, "ACCEPTED", 2.1}};
    Observed seen;
    seen.calendars = {{"work", {{"resources", {{"a.ics", {{"etag", "\"r3\""}, {"data", answered("v1", "ACCEPTED")}}}}}}},
                      {"home", {{"resources", Json::object()}}}};
    seen.books = Json::object();
    seen.history = {{"writes", Json::array({write(1, "client", "put", "\"r1\"", answered("v0", "NEEDS-ACTION")),
                                            write(2, "client", "put", "\"r2\"", answered("v0", first)),
                                            written_at(write(3, "client", "put", "\"r3\"", answered("v1", "ACCEPTED")), 2.5)})},
                    {"served", Json::array()}};
    seen.rows = {kClean};
    seen.requests = {answer_put("v0", first, 204, 1.05), answer_put("v1", "ACCEPTED", 204, 2.4),
                     answer_put("v1", "ACCEPTED", 403, 2.9)};
    const auto found = check_invariants({item}, seen);
    if (first == "ACCEPTED") {
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    } else {
      ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
      EXPECT_NE(found[0].find("\"v1\" answered as failed at 3.0 s"), std::string::npos) << found[0];
    }
  }
}

// Another client edited the item and put a text back, never read by the program, which then deleted it. The text our
// last write left, back under the very ETag that write was answered with, is ours: the delete under that ETag takes
// nothing of theirs. Any other text, an older one of ours included, or a delete under no ETag, took a copy unread.
TEST(Invariants, ADeleteUnderOurETagOfOurOwnTextPutBackIsNoDeleteOfTheirEditUnread) {
  struct Case {
    const char* name;
    std::string put_back, etag;
    std::optional<std::string> if_match;
    bool unread;
  };
  const std::vector<Case> cases = {
      {"our last text under our ETag", ev("v1"), "\"r2\"", "\"r2\"", false},
      {"no If-Match", ev("v1"), "\"r2\"", std::nullopt, true},
      {"our older text", ev("v0"), "\"r1\"", "\"r1\"", true},
      {"their own edit", ev("v1", "o1"), "\"r3\"", "\"r3\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
    item.edits = {{UserEdit::Op::create, "v0", "work", true, 1}, {UserEdit::Op::update, "v1", "work", true, 2},
                  {UserEdit::Op::remove, "", "work", true, 6}};
    Json removal = write(6, "client", "delete", c.etag, "");
    removal["if_match"] = c.if_match ? Json(*c.if_match) : Json(nullptr);
    Observed seen;
    seen.calendars = {{"work", {{"resources", Json::object()}}}, {"home", {{"resources", Json::object()}}}};
    seen.books = Json::object();
    seen.history = {{"writes", Json::array({write(1, "client", "put", "\"r1\"", ev("v0")),
                                            write(2, "client", "put", "\"r2\"", ev("v1")),
                                            write(3, "other", "put", "\"r4\"", ev("v1", "o1")),
                                            write(4, "other", "put", c.etag, c.put_back), removal})},
                    {"served", Json::array()}};
    const auto found = check_invariants({item}, seen);
    const bool caught = std::any_of(found.begin(), found.end(), [](const std::string& f) {
      return f.find("was deleted without ever being read") != std::string::npos;
    });
    EXPECT_EQ(caught, c.unread) << ::testing::PrintToString(found);
  }
}

// The user moved the item to "home"; then the server carried out a create it held for the old place. Only on the
// server's record of that late request is the second copy the server's, not the program's. Another client's restore
// of the item where it was (an undo of the move on another device) is theirs alike.
TEST(Invariants, ACopyBroughtBackWhereTheUserMovedItFromIsTheServersOnItsRecordAlone) {
  Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
  item.edits = {{UserEdit::Op::create, "v0", "work", true, 1}, {UserEdit::Op::move, "v0", "home", true, 2}};
  Json move = write(2, "client", "move", "\"r1\"", ev("v0"));
  move["to"] = {"home", "a.ics"};
  const Row at_home{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r1\"",
                    .url = "https://127.0.0.1:1/dav/home/user/home/a.ics"};
  enum class Back { late_create, create, restore };
  for (const Back back : {Back::late_create, Back::create, Back::restore}) {
    SCOPED_TRACE(back == Back::late_create ? "sender gone" : back == Back::create ? "sender there" : "restored");
    const Json created = write(3, back == Back::restore ? "other" : "client", "put", "\"r2\"", ev("v0"));
    Observed seen;
    seen.calendars = {{"work", {{"resources", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}}}}},
                      {"home", {{"resources", {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}}}}}};
    seen.books = Json::object();
    seen.history = {{"writes", Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), move,
                                            back == Back::late_create ? late(created) : created})},
                    {"served", Json::array()}};
    seen.rows = {at_home, kListedAgain};
    const auto found = check_invariants({item}, seen);
    if (back != Back::create) {
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    } else {
      ASSERT_FALSE(found.empty());
      EXPECT_NE(found[0].find("on the server 2 times"), std::string::npos) << ::testing::PrintToString(found);
    }
  }
}

// The same copy brought back at work, and then the user moves the item back there: the move finds its own text in
// place and ends by deleting the copy at home, so the copy at work is where the item went. Without that move, a
// delete of ours at home leaves the server no copy of the item at all.
TEST(Invariants, ACopyBroughtBackWhereTheUserMovesTheItemBackIsWhereTheMoveLanded) {
  Json move = write(2, "client", "move", "\"r1\"", ev("v0"));
  move["to"] = {"home", "a.ics"};
  Json dropped_at_home = write(5, "client", "delete", "\"r1\"", "");
  dropped_at_home["collection"] = "home";
  const Row at_work{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r2\"",
                    .url = "https://127.0.0.1:1/dav/home/user/work/a.ics"};
  for (const bool moved_back : {true, false}) {
    SCOPED_TRACE(moved_back ? "moved back" : "not moved back");
    Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
    item.edits = {{UserEdit::Op::create, "v0", "work", true, 1}, {UserEdit::Op::move, "v0", "home", true, 2}};
    if (moved_back) item.edits.push_back({.op = UserEdit::Op::move, .summary = "v0", .collection = "work", .acked = true,
                                          .answered_at = 5.1, .made_at = 4});
    Observed seen;
    seen.calendars = {{"work", {{"resources", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v0")}}}}}}},
                      {"home", {{"resources", Json::object()}}}};
    seen.books = Json::object();
    seen.history = {{"writes", Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), move,
                                            late(write(3, "client", "put", "\"r2\"", ev("v0"))), dropped_at_home})},
                    {"served", Json::array()}};
    seen.rows = {at_work};
    const auto found = check_invariants({item}, seen);
    if (moved_back) {
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    } else {
      ASSERT_FALSE(found.empty());
      EXPECT_NE(found[0].find("answered OK, but the server has no copy"), std::string::npos)
          << ::testing::PrintToString(found);
    }
  }
}

// What the program lists after healing against what the server holds: each way of not converging is caught alone,
// and a refusal for good held as the user made it passes.
struct Listing {
  const char* name;
  Json resources;  // work's resources: name -> {etag, data}
  std::vector<Row> rows;
  std::vector<Telling> told;
  std::vector<DavRequest> requests;
  const char* expected;  // a part of the one violation expected; "" for none
  UserEdit::Op last_op = UserEdit::Op::update;
  std::optional<Healing> healing{};
  std::vector<UserEdit> after{};  // the user's changes after the last edit
  Json writes = Json::array();    // the server's record of writes
  std::vector<Row> occurrences{};  // the rows of one occurrence of the series
};

void PrintTo(const Listing& l, std::ostream* os) { *os << l.name; }

class Converges : public ::testing::TestWithParam<Listing> {};

TEST_P(Converges, TellTheFaultOrPass) {
  const Listing& l = GetParam();
  Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
  item.edits = {{UserEdit::Op::create, "v0", "work", true, 1}, {l.last_op, "v1", "work", true, 2}};
  item.edits.insert(item.edits.end(), l.after.begin(), l.after.end());
  Observed seen;
  seen.calendars = Json::object();
  seen.calendars["work"]["resources"] = l.resources;
  seen.books = Json::object();
  seen.history = {{"writes", l.writes}, {"served", Json::array()}};
  seen.rows = l.rows;
  seen.occurrence_rows = l.occurrences;
  seen.told = l.told;
  seen.requests = l.requests;
  seen.healing = l.healing;
  const auto found = check_convergence({item}, seen);
  if (std::string(l.expected).empty()) {
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
  } else {
    ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
    EXPECT_NE(found[0].find(l.expected), std::string::npos) << found[0];
  }
}

const Json kHeldV0 = {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}};
const Row kHeldRefused{.kind = ItemKind::event, .id = "e1", .uid = "u1", .url = "https://127.0.0.1:1/dav/home/user/work/a.ics",
                       .push_status = "failed_refused", .summary = "v1", .refused_status = 403, .dirty = true};
const Row kCleanV0{.kind = ItemKind::event, .id = "e1", .uid = "u1", .etag = "\"r1\"",
                   .url = "https://127.0.0.1:1/dav/home/user/work/a.ics", .summary = "v0"};
// A series whose occurrence's edit ("v1") was refused for good: the master keeps its own title and the refusal,
// and the write carried both titles.
const Row kSeriesRefused{.kind = ItemKind::event, .id = "e1", .uid = "u1", .url = "https://127.0.0.1:1/dav/home/user/work/a.ics",
                         .push_status = "failed_refused", .summary = "v0", .refused_status = 415};
const Row kOccurrenceRefused{.kind = ItemKind::event, .id = "e1-o1", .uid = "u1",
                             .url = "https://127.0.0.1:1/dav/home/user/work/a.ics", .push_status = "failed_refused",
                             .summary = "v1", .refused_status = 415, .dirty = true};
DavRequest series_put(int status, double started) {
  DavRequest r = put("v1", "\"r1\"", status, started);
  r.titles = {"v0", "v1"};
  return r;
}
// The row listing "v1" clean under `etag`.
Row clean_v1(const std::string& etag) {
  Row r = kCleanV0;
  r.etag = etag;
  r.summary = "v1";
  return r;
}
// The item ("v1") and another client's u2 ("w1") in one resource; u2's text alone, as a resource of its own.
const Json kTwoInOne = {{"a.ics", {{"etag", "\"r1\""}, {"data", beside(ev("v1"), "w1")}}}};
std::string u2_alone(const std::string& title) {
  std::string text = ev(title);
  text.replace(text.find("UID:u1"), 6, "UID:u2");
  return text;
}
DavRequest deleted(double started) {
  return {.method = "DELETE", .path = "/dav/home/user/work/a.ics", .if_match = "\"r1\"", .status = 204,
          .started = started, .ended = started + 0.1};
}

INSTANTIATE_TEST_SUITE_P(
    Listings, Converges,
    ::testing::Values(
        Listing{"ARefusalForGoodHeldWithTheUsersText", kHeldV0, {kHeldRefused}, {told(403, 3.2)},
                {put("v1", "\"r1\"", 403, 3)}, ""},
        // With such a fault planted, a pass dropped the refused edit and listed the server's copy clean.
        Listing{"ARefusalForGoodGoneAfterAPass", kHeldV0, {kCleanV0}, {told(403, 3.2)}, {put("v1", "\"r1\"", 403, 3)},
                "not as the user's edit and its refusal"},
        // The transport sent the edit again after a 500 whose work was done: the refusal of that resend met the
        // edit on the server, and the row lists it clean.
        Listing{"ARefusalOfAResendOverTheEditItRepeats",
                {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v1")}}}},
                {clean_v1("\"r2\"")},
                {}, {put("v1", "\"r1\"", 500, 2), put("v1", "\"r1\"", 415, 2.5)}, "", UserEdit::Op::update,
                std::nullopt, {},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r2\"", ev("v1"))})},
        Listing{"ARefusalForGoodSentAgain", kHeldV0, {kHeldRefused}, {told(403, 3.2)},
                {put("v1", "\"r1\"", 403, 3), put("v1", "\"r1\"", 403, 9)}, "was sent again with no change"},
        // The user changed the item after the refusal in a way that keeps its title (a split keeps the series' own):
        // that write is the user's next change, which may land, not the refused edit sent again.
        Listing{"AChangeKeepingTheTitleAfterARefusal", {{"a.ics", {{"etag", "\"r2\""}, {"data", ev("v1")}}}},
                {clean_v1("\"r2\"")},
                {told(403, 3.2)}, {put("v1", "\"r1\"", 403, 3), put("v1", "\"r1\"", 204, 9)}, "", UserEdit::Op::update,
                std::nullopt, {{.op = UserEdit::Op::update, .summary = "v1", .collection = "work", .acked = true,
                                .answered_at = 9.2, .made_at = 8.9}}},
        Listing{"ARefusalForGoodNeverTold", kHeldV0, {kHeldRefused}, {}, {}, "the page was never told"},
        Listing{"AnOccurrencesRefusalHeldInItsOwnRow", kHeldV0, {kSeriesRefused}, {told(415, 3.2)},
                {series_put(415, 3)}, "", UserEdit::Op::exception, std::nullopt, {}, Json::array(),
                {kOccurrenceRefused}},
        // A pull stored the master under the server's href (a path) while the occurrence's row kept the whole URL
        // the command wrote: one resource, so the refusal is held there.
        Listing{"AnOccurrencesRefusalHeldUnderAnotherFormOfItsAddress", kHeldV0, {[] {
                  Row r = kSeriesRefused;
                  r.url = "/dav/home/user/work/a.ics";
                  return r;
                }()}, {told(415, 3.2)}, {series_put(415, 3)}, "", UserEdit::Op::exception, std::nullopt, {},
                Json::array(), {kOccurrenceRefused}},
        Listing{"AnOccurrencesRefusalWithItsEditGone", kHeldV0, {kSeriesRefused}, {told(415, 3.2)},
                {series_put(415, 3)}, "not as the user's edit and its refusal", UserEdit::Op::exception},
        // The edit landed and was answered; another client then changed the item keeping its title, and a write of
        // the resource for another item sharing it, carrying their part, was refused: nothing of this edit was.
        Listing{"ARefusalOfASharersWriteAfterTheEditLanded", {{"a.ics", {{"etag", "\"r3\""}, {"data", ev("v1")}}}},
                {clean_v1("\"r3\"")},
                {}, {put("v1", "\"r1\"", 204, 1.5), put("v1", "\"r3\"", 413, 3.5)}, "", UserEdit::Op::update,
                std::nullopt, {},
                Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r2\"", ev("v1")),
                             write(3, "other", "put", "\"r3\"", ev("v1"))})},
        // Another client restored what the user deleted: the server holds it, the program lists nothing.
        Listing{"ARestoredItemNotListed", kHeldV0, {}, {}, {}, "which the program does not list",
                UserEdit::Op::remove},
        Listing{"ARestoredItemListed", kHeldV0, {kCleanV0}, {}, {}, "", UserEdit::Op::remove},
        Listing{"ListedCleanWithAnotherText", kHeldV0, {[] {
                  Row r = kCleanV0;
                  r.summary = "v1";
                  return r;
                }()}, {}, {}, "listed clean as \"v1\" under the server's ETag"},
        // Another client's import of the item moved beside it: the program lists one of the two, and it must be the
        // item's own resource with the user's landed edit, not the import's older text standing in for it.
        Listing{"AnImportBesideTheItemWithTheItemListed", import_beside("\"r3\"", "v1"), {clean_v1("\"r3\"")}, {}, {},
                "", UserEdit::Op::update, std::nullopt, {}, import_moved_beside(true)},
        Listing{"AnImportListedInTheItemsPlace", import_beside("\"r3\"", "v1"), {[] {
                  Row r = kCleanV0;
                  r.etag = "\"r2\"";
                  r.url = "https://127.0.0.1:1/dav/home/user/work/a-copy.ics";
                  return r;
                }()}, {}, {}, "another copy of u1 stands in for it", UserEdit::Op::update, std::nullopt, {},
                import_moved_beside(true)},
        // Once the user's delete is done, what the server still holds of the UID is another client's: any one of it.
        Listing{"AnImportListedAfterTheUsersDeleteIsTheirs", import_beside("\"r3\"", "v1"), {[] {
                  Row r = kCleanV0;
                  r.id = "e2";
                  r.etag = "\"r2\"";
                  r.url = "https://127.0.0.1:1/dav/home/user/work/a-copy.ics";
                  return r;
                }()}, {}, {}, "", UserEdit::Op::remove, std::nullopt, {}, import_moved_beside(true)},
        Listing{"AWriteSentAgainAndAgainWhileHealing", kHeldV0, {kCleanV0}, {}, {deleted(6), deleted(7), deleted(8), deleted(9)},
                "sent more than 3 times while healing", UserEdit::Op::update, Healing{.last_fault_at = 5, .settled_at = 6}},
        // With the out-of-date re-read left out, a copy that reads again is never read: the row stays out of date.
        Listing{"OutOfDateOverACopyThatReads", kHeldV0, {[] {
                  Row r = kCleanV0;
                  r.etag = "\"r0\"";
                  r.out_of_date = true;
                  return r;
                }()}, {}, {}, "listed out of date, though the server's copy"},
        Listing{"OutOfDateOverACopyThatDoesNotRead",
                {{"a.ics", {{"etag", "\"r1\""},
                            {"data", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nEND:VJOURNAL\r\nEND:VCALENDAR\r\n"}}}},
                {[] {
                  Row r = kCleanV0;
                  r.etag = "\"r0\"";
                  r.out_of_date = true;
                  return r;
                }()}, {}, {}, ""},
        Listing{"AnItemGoneAndBackWhileHealing", kHeldV0, {kCleanV0}, {}, {}, "listed, then gone from the rows",
                UserEdit::Op::update,
                Healing{.last_fault_at = 5, .settled_at = 6, .lost_and_back = {"event u1: gone at 1.2 s, back at 1.5 s"}}},
        // A resource holding the item and another client's u2 with a row of the item only: u2 is listed nowhere,
        // and the item's row there does not stand for it.
        Listing{"AResourceOfTwoWithARowOfOneLeavesTheOtherUnlisted", kTwoInOne, {clean_v1("\"r1\"")}, {}, {},
                "(\"w1\", \"r1\"), which the program does not list"},
        // u2 listed from another resource of the collection: the program lists one copy of a UID there.
        Listing{"AResourceOfTwoWithTheOtherListedBeside",
                [] {
                  Json held = kTwoInOne;
                  held["b.ics"] = {{"etag", "\"r2\""}, {"data", u2_alone("w1")}};
                  return held;
                }(),
                {clean_v1("\"r1\""), [] {
                   Row r = kCleanV0;
                   r.id = "e2";
                   r.uid = "u2";
                   r.etag = "\"r2\"";
                   r.url = "https://127.0.0.1:1/dav/home/user/work/b.ics";
                   r.summary = "w1";
                   return r;
                 }()},
                {}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An occurrence's edit ("v1") refused for good (413) and told, then a split of the series, which keeps its title
// ("v0"): the refusal names the occurrence's edit its write carried, not the split made after it went out. A write
// carrying the series' text alone, refused while the server held it, is still a failure told for a text it held.
TEST(Invariants, ARefusalNamesNoEditMadeAfterItsWriteWentOut) {
  for (const bool carried_occurrence : {true, false}) {
    SCOPED_TRACE(carried_occurrence ? "the write carried the occurrence's edit" : "the write carried the series alone");
    Item item{.kind = ItemKind::series, .id = "e1", .uid = "u1"};
    item.edits = {{UserEdit::Op::create, "v0", "work", true, 0.5, 0, {}, 0.4},
                  {UserEdit::Op::exception, "v1", "work", true, 2.9, 1, {}, 2.8},
                  {UserEdit::Op::update, "v0", "work", true, 5.1, 0, {}, 5.0}};
    Observed seen;
    seen.calendars = {{"work", {{"resources", kHeldV0}}}, {"home", {{"resources", Json::object()}}}};
    seen.books = Json::object();
    seen.history = {{"writes", Json::array({write(1, "client", "put", "\"r1\"", ev("v0"))})}, {"served", Json::array()}};
    seen.rows = {kCleanV0};
    DavRequest refused = series_put(413, 3);
    if (!carried_occurrence) refused.titles = {"v0"};
    seen.requests = {refused};
    seen.told = {told(413, 3.2)};
    const auto found = check_invariants({item}, seen);
    if (carried_occurrence) {
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    } else {
      // The occurrence's edit, never carried, is then untold too.
      const auto held_then = [](const std::string& v) { return v.find("told at 3.2 s for \"v0\", which the server held then") != std::string::npos; };
      EXPECT_TRUE(std::any_of(found.begin(), found.end(), held_then)) << ::testing::PrintToString(found);
    }
  }
}

// The user's edit "v1" landed as r3; another client deleted the event and put the same text back (r5). On a server
// whose collection version hashes the text written last, that brings back the version the program stored after its
// write: no pass can tell, and the row listing "v1" under r3 is excused, but only then.
TEST(Invariants, ARestoreBringingBackTheStoredVersionExcusesTheRowsOldETagAlone) {
  struct Case {
    const char* name;
    const char* stored_version;
    bool removed_first;  // the other client deleted it before putting the text back
    const char* restored_title;
    bool excused;
  };
  const Case cases[] = {
      {"the stored version came back", "\"cl1\"", true, "v1", true},
      {"the stored version is an older one", "\"c4\"", true, "v1", false},
      {"no version stored", "", true, "v1", false},
      {"the text put again without a removal", "\"cl1\"", false, "v1", false},
      {"another text put back", "\"cl1\"", true, "v0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item item{.kind = ItemKind::event, .id = "e1", .uid = "u1"};
    item.edits = {{UserEdit::Op::create, "v0", "work", true}, {UserEdit::Op::update, "v1", "work", true}};
    Observed seen;
    seen.calendars = {{"work", {{"ctag", "\"cl1\""},
                                {"resources", {{"a.ics", {{"etag", "\"r5\""}, {"data", ev(c.restored_title)}}}}}}},
                      {"home", {{"resources", Json::object()}}}};
    seen.books = Json::object();
    Json writes = Json::array({write(1, "client", "put", "\"r1\"", ev("v0")), write(2, "client", "put", "\"r3\"", ev("v1"))});
    if (c.removed_first) writes.push_back(write(3, "other", "delete", "\"r3\"", ""));
    writes.push_back(write(4, "other", "put", "\"r5\"", ev(c.restored_title)));
    seen.history = {{"writes", writes}, {"served", Json::array()}};
    seen.rows = {kClean};
    seen.stored_versions = {{"/dav/home/user/work/", c.stored_version}};
    const auto found = check_invariants({item}, seen);
    const auto old_etag = [](const std::string& v) { return v.find("the server's is \"r5\"") != std::string::npos; };
    EXPECT_EQ(std::any_of(found.begin(), found.end(), old_etag), !c.excused) << ::testing::PrintToString(found);
  }
}

// The user splits a series ("v0", the title it keeps) at 5 s: its cut meets another client's copy (412) or is
// refused for good (403), told; or lands. The new series ("t0", u2) the split made, at b.ics, is on the server, listed,
// both or neither. Told lost, a split leaves no new series anywhere; landed, it leaves one in both. The run may never
// have read the new series' UID (its row dropped first): what carries its title then tells where it is.
TEST(Invariants, ASplitToldLostLeavesItsNewSeriesNowhere) {
  struct Case {
    const char* name;
    int cut_status;  // what the split's write of the series met
    bool tail_held, tail_listed;
    const char* expected;  // a part of the one violation expected; "" for none
    bool cut_landed_first = false;  // an earlier send of the cut landed unanswered before the one answered
    bool edited_after = false;      // the user edited the new series after the split, refused (it was gone)
    bool edit_acked = false;        // that edit answered OK instead: the series then the user's own
    bool uid_unknown = false;       // the run never read the new series' UID (its row dropped before the read)
    double edited_at = 5.5;         // when the user made that edit (the split is told lost at 5.4 s)
  };
  const std::vector<Case> cases{
      {"ConflictNothingLeft", 412, false, false, ""},
      {"ConflictTailOnTheServerAndListed", 412, true, true, "told lost at 5.4 s, but it is still on the server and listed"},
      {"ConflictTailListedOnly", 412, false, true, "but it is still listed"},
      {"RefusedNothingLeft", 403, false, false, ""},
      {"RefusedTailOnTheServerOnly", 403, true, false, "but it is still on the server"},
      // The series gone from its address and found nowhere else: the split is lost with its cut, told.
      {"GoneNothingLeft", 404, false, false, ""},
      {"GoneTailListedOnly", 404, false, true, "but it is still listed"},
      {"LandedTailEverywhere", 204, true, true, ""},
      {"LandedTailGone", 204, false, false, "\"t0\" answered OK, but the server has no copy"},
      // The title the split kept shows the server held it only once a send of it landed: then a refusal told is one
      // of a text the server held.
      {"RefusedAfterItLanded", 403, false, false, "told at 5.4 s for \"v0\", which the server held then", true},
      // The new series went with the split told lost: the user's edit of it after that was refused, nothing changed.
      {"ConflictThenAnEditOfTheNewSeriesRefused", 412, false, false, "", false, true},
      {"ConflictTailOnTheServerThoughItsEditWasRefused", 412, true, false, "but it is still on the server", false, true},
      {"ConflictThenAnEditOfTheNewSeriesAnsweredOK", 412, false, false, "\"t1\" answered OK, but the server has no copy",
       false, true, true},
      // Edited before the telling, the new series goes with the split all the same, its edit too.
      {"AnEditOfTheNewSeriesAnsweredBeforeTheTellingGoesWithIt", 412, false, false, "", false, true, true, false, 5.3},
      {"AnEditOfTheNewSeriesAnsweredBeforeTheTellingYetListed", 412, false, true, "but it is still listed", false, true,
       true, false, 5.3},
      // The UID is learned from what carries the new series' title; nothing carrying it, the split must be told lost.
      {"UidUnknownConflictNothingLeft", 412, false, false, "", false, false, false, true},
      {"UidUnknownLandedNothingLeft", 204, false, false, "\"t0\" answered OK, but the server has no copy", false, false,
       false, true},
      {"UidUnknownConflictTailOnTheServer", 412, true, false, "but it is still on the server", false, false, false, true},
      {"UidUnknownRefusedTailListedOnly", 403, false, true, "but it is still listed", false, false, false, true},
  };
  const std::string tail_text = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u2\r\nSUMMARY:t0\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item series{.kind = ItemKind::series, .id = "e1", .uid = "u1"};
    series.edits = {{UserEdit::Op::create, "v0", "work", true, 0.5, 0, {}, 0.4},
                    {UserEdit::Op::update, "v0", "work", true, 5.1, 0, {}, 5.0}};
    Item tail{.kind = ItemKind::series, .id = "e2", .uid = c.uid_unknown ? "" : "u2", .split_from = 0, .split_edit = 1};
    tail.edits = {{UserEdit::Op::create, "t0", "work", true, 5.1, 0, {}, 5.0}};
    if (c.edited_after)
      tail.edits.push_back({UserEdit::Op::update, "t1", "work", c.edit_acked, c.edited_at + 0.1, 0, {}, c.edited_at});
    const bool conflict = c.cut_status == 412, landed = c.cut_status == 204;
    Json writes = Json::array({write(1, "client", "put", "\"r1\"", ev("v0"))});
    Json resources = {{"a.ics", {{"etag", "\"r1\""}, {"data", ev("v0")}}}};
    Row series_row = kCleanV0;
    if (conflict) {
      writes.push_back(write(3, "other", "put", "\"r2\"", ev("v0", "o1")));
      resources["a.ics"] = {{"etag", "\"r2\""}, {"data", ev("v0", "o1")}};
      series_row.etag = "\"r2\"";
    }
    if (landed || c.cut_landed_first) {
      writes.push_back(write(5, "client", "put", "\"r3\"", ev("v0")));
      writes.back()["at"] = 5.15;
      resources["a.ics"]["etag"] = "\"r3\"";
      series_row.etag = "\"r3\"";
    }
    std::vector<DavRequest> requests{put("v0", "\"r1\"", c.cut_status, 5.2)};
    if (conflict) requests.push_back(read_back(5.3));
    if (c.tail_held) {
      Json created = write(6, "client", "put", "\"r4\"", tail_text);
      created["resource"] = "b.ics";
      writes.push_back(created);
      resources["b.ics"] = {{"etag", "\"r4\""}, {"data", tail_text}};
      DavRequest sent = put("t0", "", 201, 5.5);
      sent.path = "/dav/home/user/work/b.ics";
      sent.uid = "u2";
      sent.if_none_match = "*";
      requests.push_back(sent);
    }
    Observed seen;
    seen.calendars = {{"work", {{"resources", resources}}}, {"home", {{"resources", Json::object()}}}};
    seen.books = Json::object();
    seen.history = {{"writes", writes}, {"served", Json::array()}};
    seen.rows = {series_row};
    // Listed though never sent, the row shows a failure of its own (kept as the user's edit).
    if (c.tail_listed)
      seen.rows.push_back({.kind = ItemKind::event, .id = "e2", .uid = "u2", .etag = c.tail_held ? "\"r4\"" : "",
                           .url = "https://127.0.0.1:1/dav/home/user/work/b.ics",
                           .push_status = c.tail_held ? "" : "failed_conflict", .summary = "t0",
                           .dirty = !c.tail_held});
    seen.requests = requests;
    if (!landed) seen.told = {told(c.cut_status, 5.4)};
    const auto found = check_invariants({series, tail}, seen);
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    } else {
      ASSERT_EQ(found.size(), 1u) << ::testing::PrintToString(found);
      EXPECT_NE(found[0].find(c.expected), std::string::npos) << found[0];
    }
  }
}

// The user splits a series twice ("v0" kept) at 5.0 and 5.3 s, neither cut answered before the second one's write
// carries both; that write meets the series gone (404) and is told, naming the second split. The first split's new
// series ("t0", u2) goes with it, unless a cut of it landed first, which freed that new series to be sent.
TEST(Invariants, ALaterSplitToldLostTakesTheEarlierSplitsNewSeriesAlong) {
  struct Case {
    const char* name;
    bool earlier_cut_landed, earlier_tail_listed;
    const char* expected;  // a part of a violation expected; "" for none
  };
  const std::vector<Case> cases{
      {"BothGone", false, false, ""},
      {"EarlierCutLandedYetItsNewSeriesGone", true, false, "\"t0\" answered OK, but the server has no copy"},
      {"EarlierNewSeriesStillListed", false, true, "\"t0\" answered OK, but the server has no copy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item series{.kind = ItemKind::series, .id = "e1", .uid = "u1"};
    series.edits = {{UserEdit::Op::create, "v0", "work", true, 0.5, 0, {}, 0.4},
                    {UserEdit::Op::update, "v0", "work", true, 5.1, 0, {}, 5.0},
                    {UserEdit::Op::update, "v0", "work", true, 5.35, 0, {}, 5.3}};
    Item earlier{.kind = ItemKind::series, .id = "e2", .uid = "u2", .split_from = 0, .split_edit = 1};
    earlier.edits = {{UserEdit::Op::create, "t0", "work", true, 5.1, 0, {}, 5.0}};
    Item later{.kind = ItemKind::series, .id = "e3", .uid = "u3", .split_from = 0, .split_edit = 2};
    later.edits = {{UserEdit::Op::create, "t1", "work", true, 5.35, 0, {}, 5.3}};
    Json writes = Json::array({write(1, "client", "put", "\"r1\"", ev("v0"))});
    if (c.earlier_cut_landed) {
      writes.push_back(write(5, "client", "put", "\"r3\"", ev("v0")));
      writes.back()["at"] = 5.2;
    }
    Observed seen;
    // Another client's move took the series elsewhere, out of this check's sight.
    const Json held = {{"a.ics", {{"etag", writes.back()["etag"]}, {"data", ev("v0")}}}};
    seen.calendars = {{"work", {{"resources", held}}}, {"home", {{"resources", Json::object()}}}};
    seen.books = Json::object();
    seen.history = {{"writes", writes}, {"served", Json::array()}};
    if (c.earlier_tail_listed)
      seen.rows.push_back({.kind = ItemKind::event, .id = "e2", .uid = "u2",
                           .url = "https://127.0.0.1:1/dav/home/user/work/b.ics", .summary = "t0", .dirty = true});
    seen.requests = {put("v0", "\"r1\"", 404, 5.4)};
    seen.told = {told(404, 5.5)};
    const auto found = check_invariants({series, earlier, later}, seen);
    if (std::string(c.expected).empty()) {
      EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    } else {
      const auto names_it = [&](const std::string& v) { return v.find(c.expected) != std::string::npos; };
      EXPECT_TRUE(std::any_of(found.begin(), found.end(), names_it)) << ::testing::PrintToString(found);
    }
  }
}

TEST(Schedule, ASeedGivesOneScheduleAndSeedsDiffer) {
  EXPECT_EQ(describe(schedule_for(42, 30)), describe(schedule_for(42, 30)));
  EXPECT_NE(describe(schedule_for(42, 30)), describe(schedule_for(43, 30)));
}

}  // namespace
}  // namespace brimlet::testing::push_faults
