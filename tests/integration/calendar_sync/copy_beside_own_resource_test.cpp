// Another client's copy of a resource of two events ("copy.ics": t0 and t1) lands in a calendar beside t0's own
// resource ("t0.ics"): t0 stays listed from its own resource and t1 is listed from the copy, whose part of t0 the
// program lists nothing from. The user's edit or delete of t1 rewrites the copy with that part as the server holds it
// (another client's text the user never touched), and once another client deletes or moves t0's own resource, t0 is
// listed from the copy, as it is once the user deletes t0 or moves it to another calendar (events and to-dos alike).
// A pull that reads the calendar whole keeps t0's row where it stands, whichever name sorts first. The running
// program against the fake backend's DAV side.
#include <gtest/gtest.h>

#include <string>

#include "integration/calendar_sync/fake_dav_program.h"
#include "support/imported_calendar.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

const std::string kOwn = imported_calendar(imported_vevent("t0", 0));
const std::string kCopy = imported_calendar(imported_vevent("t0", 0) + imported_vevent("t1", 1));

std::string imported_vtodo(const std::string& uid, int i) {
  return "BEGIN:VTODO\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\nDUE:2027010" + std::to_string(1 + i) +
         "T090000Z\r\nSUMMARY:Imported " + std::to_string(i) + "\r\nEND:VTODO\r\n";
}

class CopyBesideOwnResource : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    seed({{{"name", "t0.ics"}, {"data", own}}});
    calendar = switch_on("work");
    ASSERT_FALSE(calendar.empty());
    if (with_home) {
      home = switch_on("home");
      ASSERT_FALSE(home.empty());
    }
    ASSERT_EQ(sync().code, 0);
  }
  // The copy arrives beside t0's own resource, named `name`; read whole (its multiget refused) or as a changed member.
  void copy_arrives(const std::string& name = "copy.ics", bool whole_read = false) {
    copy_name = name;
    seed({{{"name", "t0.ics"}, {"data", own}}, {{"name", name}, {"data", copy}}});
    if (whole_read)
      fake.script(FakeMatch{.method = "REPORT", .path = "/dav/home/user/work/"}, {{.status = 403, .body = "no multiget"}});
    ASSERT_EQ(sync().code, 0);
    fake.clear_scripts();
    ASSERT_EQ(rows_of("t0"), "t0.ics");
    ASSERT_EQ(rows_of("t1"), name);
  }
  // "work" holding these resources (keeping a change history when `with_token`), and an empty "home" beside it when
  // a test moves items there.
  void seed(const Json& resources) const {
    const Json components = Json::array({"VEVENT", "VTODO"});
    Json calendars = {{{"name", "work"}, {"displayname", "Work"}, {"components", components}, {"resources", resources}}};
    if (with_token) calendars[0]["sync_collection"] = {{"hold", 0}};
    if (with_home)
      calendars.push_back(
          {{"name", "home"}, {"displayname", "Home"}, {"components", components}, {"resources", Json::array()}});
    fake.control("POST", "/__fake/dav/seed", {{"calendars", calendars}});
  }
  // The resource names the live rows of `uid` stand on.
  std::string rows_of(const std::string& uid) const {
    return q("SELECT group_concat(replace(url, rtrim(url, replace(url, '/', '')), ''), ',') FROM " + table + " WHERE uid = '" +
             uid + "' AND deleted = 0 AND calendar_id = '" + calendar + "'");
  }
  std::string id_of(const std::string& uid) const {
    return q("SELECT id FROM " + table + " WHERE uid = '" + uid + "' AND deleted = 0 AND calendar_id = '" + calendar +
             "'");
  }
  // The user's edit of an event: its summary becomes "Edited here".
  Called edit(const std::string& id) const {
    return call(*sandbox, "update_event",
                {{"accountId", account_id},
                 {"request", {{"event_id", id}, {"summary", "Edited here"}, {"dtstart", "2027-01-02T09:00:00Z"},
                              {"dtend", "2027-01-02T09:30:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                              {"attendees", Json::array()}}}});
  }
  std::string copy_on_server() const {
    const auto resources = server()["work"]["resources"];
    return resources.contains(copy_name) ? resources[copy_name]["data"].get<std::string>() : "";
  }
  // The member reads (GET or multiget) of one pass with nothing changed on the server, as "METHOD path" lines; the
  // backend's own requests (mail) are not the calendar's.
  std::string reads_in_unchanged_pass() const {
    const auto before = fake.journal();
    EXPECT_EQ(sync().code, 0);
    std::string reads;
    for (const auto& r : fake.journal(before.empty() ? 0 : before.back().id))
      if (r.path.starts_with("/dav/") && (r.method == "GET" || r.body.find("calendar-multiget") != std::string::npos))
        reads += r.method + " " + r.path + "\n";
    return reads;
  }
  // The texts the calendar starts with and the copy that arrives, and the table their rows stand in.
  std::string own = kOwn, copy = kCopy, table = "events";
  bool with_home = false, with_token = false;
  std::string calendar, home, copy_name;
};

// What the user does to t1 and what the copy then holds of it.
struct UserChange {
  const char* name;
  bool remove;
};
void PrintTo(const UserChange& c, std::ostream* os) { *os << c.name; }

class CopyBesideOwnResourceChange : public CopyBesideOwnResource,
                                    public ::testing::WithParamInterface<UserChange> {};

TEST_P(CopyBesideOwnResourceChange, KeepsTheCopysPartOfTheItemListedElsewhere) {
  copy_arrives();
  if (HasFatalFailure()) return;
  const std::string t1 = id_of("t1");
  ASSERT_FALSE(t1.empty());
  Called done;
  if (GetParam().remove) {
    done = call(*sandbox, "delete_event_cmd", {{"accountId", account_id}, {"eventId", t1}});
  } else {
    done = edit(t1);
  }
  ASSERT_EQ(done.code, 0) << done.value.dump();
  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(sync().code, 0);

  const std::string copy = copy_on_server();
  EXPECT_EQ(count_of(copy, "\nUID:t0\r"), 1) << "another client's part of t0 lost: " << copy;
  EXPECT_NE(copy.find("SUMMARY:Imported 0\r"), std::string::npos) << copy;
  EXPECT_EQ(count_of(copy, "\nUID:t1\r"), GetParam().remove ? 0 : 1) << copy;
  if (!GetParam().remove) {
    EXPECT_NE(copy.find("SUMMARY:Edited here\r"), std::string::npos) << copy;
  }
  EXPECT_EQ(count_of(server()["work"]["resources"]["t0.ics"]["data"].get<std::string>(), "\nUID:t0\r"), 1);
  // The program lists t0 once, from its own resource, and t1 as the user left it.
  EXPECT_EQ(rows_of("t0"), "t0.ics");
  EXPECT_EQ(rows_of("t1"), GetParam().remove ? "" : copy_name);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND dirty = 1"), "0");
}

INSTANTIATE_TEST_SUITE_P(UserChanges, CopyBesideOwnResourceChange,
                         ::testing::Values(UserChange{"edit", false}, UserChange{"delete", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CopyBesideOwnResource, TheCopyIsReadAgainOnceTheItemsOwnResourceIsGone) {
  copy_arrives();
  if (HasFatalFailure()) return;
  auto removed = fake.control("POST", "/__fake/dav/other", {{"uid", "t0"}, {"remove", true}});
  ASSERT_EQ(removed.value("resource", ""), "t0.ics") << removed.dump();
  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(rows_of("t0"), "copy.ics") << "t0 the server holds in the copy is not listed";
  EXPECT_EQ(rows_of("t1"), "copy.ics");
  EXPECT_EQ(reads_in_unchanged_pass(), "") << "an unchanged pass after that reads nothing again";
}

// The user deletes t0 itself: the DELETE of its own resource is acknowledged and the row goes, but the copy still
// holds another client's t0, which the program then lists from there; so too when the command's DELETE finds no
// answer and a pass sends it again.
struct DeletedItem {
  const char* name;
  bool todo;
  bool first_delete_unanswered = false;
};
void PrintTo(const DeletedItem& k, std::ostream* os) { *os << k.name; }

class CopyBesideOwnResourceUserDelete : public CopyBesideOwnResource,
                                        public ::testing::WithParamInterface<DeletedItem> {
 protected:
  void SetUp() override {
    if (GetParam().todo) {
      own = imported_calendar(imported_vtodo("t0", 0));
      copy = imported_calendar(imported_vtodo("t0", 0) + imported_vtodo("t1", 1));
      table = "todos";
    }
    CopyBesideOwnResource::SetUp();
  }
  Called remove(const std::string& id) const {
    if (GetParam().todo) return call(*sandbox, "delete_todo_cmd", {{"accountId", account_id}, {"todoId", id}});
    return call(*sandbox, "delete_event_cmd", {{"accountId", account_id}, {"eventId", id}});
  }
};

TEST_P(CopyBesideOwnResourceUserDelete, ListsTheItemFromTheCopyTheServerStillHolds) {
  copy_arrives();
  if (HasFatalFailure()) return;
  const std::string t0 = id_of("t0");
  ASSERT_FALSE(t0.empty());
  if (GetParam().first_delete_unanswered)
    fake.script(FakeMatch{.method = "DELETE", .path = "/dav/home/user/work/t0.ics"}, {{.status = 503, .times = 0}});
  auto removed = remove(t0);
  ASSERT_EQ(removed.code, 0) << removed.value.dump();
  if (GetParam().first_delete_unanswered) {
    ASSERT_TRUE(eventually([&] {
      return q("SELECT push_status FROM " + table + " WHERE id = '" + t0 + "'") == "failed_transient";
    })) << "the command's DELETE was never told unanswered";
    fake.clear_scripts();
  }
  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(sync().code, 0);
  ASSERT_FALSE(server()["work"]["resources"].contains("t0.ics")) << "the user's delete never reached the server";
  EXPECT_EQ(count_of(copy_on_server(), "\nUID:t0\r"), 1) << "another client's copy of t0 is not the user's to delete";
  EXPECT_EQ(rows_of("t0"), "copy.ics") << "t0 the server holds in the copy is not listed";
  EXPECT_EQ(q("SELECT summary FROM " + table + " WHERE uid = 't0' AND deleted = 0"), "Imported 0");
  EXPECT_EQ(rows_of("t1"), "copy.ics");
  EXPECT_EQ(q("SELECT COUNT(*) FROM " + table + " WHERE dirty = 1 OR deleted = 1"), "0");
  EXPECT_EQ(reads_in_unchanged_pass(), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CopyBesideOwnResourceUserDelete,
                         ::testing::Values(DeletedItem{"event", false}, DeletedItem{"todo", true},
                                           DeletedItem{"event_sent_again", false, true},
                                           DeletedItem{"todo_sent_again", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The copy holds nothing but its part of t0 (it only ever held t0, or another client took t1 out of it), or t1 beside
// it. Then t0 leaves "work": the user moves it to "home", another client moves or deletes its own resource. The only
// resource of t0 left in "work" is the copy, and the program lists t0 there from the copy, as the server holds it.
enum class CopyHolds { t0_only, t0_after_t1_removed, t0_and_t1 };
enum class Leaves { user_move, other_move, other_delete };
struct LeavingItem {
  const char* name;
  Leaves leaves;
  CopyHolds holds;
  bool todo;
  bool token = false;  // the calendar's sync token stored before the copy lands, so that a pass lists what changed since
};
void PrintTo(const LeavingItem& c, std::ostream* os) { *os << c.name; }

class CopyBesideOwnResourceItemLeaves : public CopyBesideOwnResource,
                                        public ::testing::WithParamInterface<LeavingItem> {
 protected:
  void SetUp() override {
    with_home = true;
    with_token = GetParam().token;
    const auto item = [&](const std::string& uid, int i) {
      return GetParam().todo ? imported_vtodo(uid, i) : imported_vevent(uid, i);
    };
    own = imported_calendar(item("t0", 0));
    copy = imported_calendar(item("t0", 0) + (GetParam().holds == CopyHolds::t0_only ? "" : item("t1", 1)));
    t0_alone = imported_calendar(item("t0", 0));
    if (GetParam().todo) table = "todos";
    CopyBesideOwnResource::SetUp();
  }
  // The copy lands beside t0's own resource, and is left holding only t0 when the case says so.
  void copy_lands() {
    copy_name = "copy.ics";
    if (GetParam().token) {
      ASSERT_TRUE(eventually([&] {
        return q("SELECT COUNT(*) FROM calendars WHERE id = '" + calendar + "' AND dav_sync_token IS NOT NULL") == "1";
      })) << "no sync token was stored";
    }
    seed({{{"name", "t0.ics"}, {"data", own}}, {{"name", copy_name}, {"data", copy}}});
    ASSERT_EQ(sync().code, 0);
    if (GetParam().holds == CopyHolds::t0_after_t1_removed) {
      auto removed = fake.control("POST", "/__fake/dav/other", {{"uid", "t1"}, {"text", t0_alone}});
      ASSERT_EQ(removed.value("resource", ""), copy_name) << removed.dump();
      ASSERT_EQ(sync().code, 0);
    }
    ASSERT_EQ(rows_of("t0"), "t0.ics");
    ASSERT_EQ(rows_of("t1"), GetParam().holds == CopyHolds::t0_and_t1 ? copy_name : "");
    // A copy read for none of its UIDs costs an unchanged pass nothing, as any copy read does.
    EXPECT_EQ(reads_in_unchanged_pass(), "");
  }
  Called move_home(const std::string& id) const {
    if (GetParam().todo)
      return call(*sandbox, "move_todo", {{"request", {{"todo_id", id}, {"target_calendar_id", home}}}});
    return call(*sandbox, "move_event", {{"request", {{"event_id", id}, {"target_calendar_id", home}}}});
  }
  std::string t0_alone;
};

TEST_P(CopyBesideOwnResourceItemLeaves, ListsTheItemFromTheCopyLeftBehind) {
  copy_lands();
  if (HasFatalFailure()) return;
  switch (GetParam().leaves) {
    case Leaves::user_move: {
      auto moved = move_home(id_of("t0"));
      ASSERT_EQ(moved.code, 0) << moved.value.dump();
      break;
    }
    case Leaves::other_move: {
      auto moved = fake.control("POST", "/__fake/dav/other", {{"uid", "t0"}, {"move_to", "home"}});
      ASSERT_EQ(moved.value("resource", ""), "t0.ics") << moved.dump();
      break;
    }
    case Leaves::other_delete: {
      auto removed = fake.control("POST", "/__fake/dav/other", {{"uid", "t0"}, {"remove", true}});
      ASSERT_EQ(removed.value("resource", ""), "t0.ics") << removed.dump();
      break;
    }
  }
  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(sync().code, 0);
  const Json state = server();
  ASSERT_FALSE(state["work"]["resources"].contains("t0.ics"));
  EXPECT_EQ(count_of(copy_on_server(), "\nUID:t0\r"), 1) << "another client's copy of t0 is not ours to touch";
  EXPECT_EQ(rows_of("t0"), "copy.ics") << "t0 the server holds in the copy is not listed";
  EXPECT_EQ(q("SELECT summary FROM " + table + " WHERE uid = 't0' AND deleted = 0 AND calendar_id = '" + calendar + "'"),
            "Imported 0");
  EXPECT_EQ(rows_of("t1"), GetParam().holds == CopyHolds::t0_and_t1 ? "copy.ics" : "");
  const bool moved = GetParam().leaves != Leaves::other_delete;
  EXPECT_EQ(state["home"]["resources"].contains("t0.ics"), moved);
  EXPECT_EQ(q("SELECT COUNT(*) FROM " + table + " WHERE uid = 't0' AND deleted = 0 AND calendar_id = '" + home + "'"),
            moved ? "1" : "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM " + table + " WHERE dirty = 1 OR deleted = 1"), "0");
  EXPECT_EQ(reads_in_unchanged_pass(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CopyBesideOwnResourceItemLeaves,
    ::testing::Values(
        LeavingItem{"user_move_event", Leaves::user_move, CopyHolds::t0_and_t1, false},
        LeavingItem{"user_move_todo", Leaves::user_move, CopyHolds::t0_and_t1, true},
        LeavingItem{"user_move_event_since_token", Leaves::user_move, CopyHolds::t0_and_t1, false, true},
        LeavingItem{"user_move_todo_after_t1_removed", Leaves::user_move, CopyHolds::t0_after_t1_removed, true},
        LeavingItem{"other_move_todo_from_copy_of_t0_only", Leaves::other_move, CopyHolds::t0_only, true},
        LeavingItem{"other_delete_event_from_copy_of_t0_only", Leaves::other_delete, CopyHolds::t0_only, false},
        LeavingItem{"other_delete_todo_from_copy_of_t0_only_since_token", Leaves::other_delete, CopyHolds::t0_only, true,
                    true},
        LeavingItem{"other_delete_todo_after_t1_removed", Leaves::other_delete, CopyHolds::t0_after_t1_removed, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The user's edit of t1 meets a 412 whose read of the copy is cut: t1's row is out of date, and the next pass reads the
// copy by itself. That read leaves t0's part where a listing's read does: t0's row stays on its own resource.
TEST_F(CopyBesideOwnResource, AnOutOfDateCopyReadByItselfLeavesTheItemOnItsOwnResource) {
  copy_arrives();
  if (HasFatalFailure()) return;
  const std::string t1 = id_of("t1");
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/copy.ics"},
              {{.status = 412, .body = std::string("precondition failed")}});
  fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/work/copy.ics"}, {{.status = 503, .times = 0}});
  auto edited = edit(t1);
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT out_of_date FROM events WHERE id = '" + t1 + "'") == "1"; }))
      << "the cut read never left t1 out of date";
  fake.clear_scripts();
  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(q("SELECT out_of_date FROM events WHERE id = '" + t1 + "'"), "0") << "the copy was never read again";
  EXPECT_EQ(rows_of("t0"), "t0.ics") << "another client's copy took the row of t0 from its own resource";
  EXPECT_EQ(rows_of("t1"), "copy.ics");
  EXPECT_EQ(count_of(copy_on_server(), "\nUID:t0\r"), 1);
}

// A pull that reads the calendar whole keeps t0's row on its own resource whichever name sorts first, and the copy's
// part of t0 goes with the user's edit of t1.
class CopyBesideOwnResourceReadWhole : public CopyBesideOwnResource,
                                       public ::testing::WithParamInterface<std::string> {};

TEST_P(CopyBesideOwnResourceReadWhole, KeepsTheRowOnItsOwnResource) {
  copy_arrives(GetParam(), true);
  if (HasFatalFailure()) return;
  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(rows_of("t0"), "t0.ics");
  EXPECT_EQ(rows_of("t1"), GetParam());
  auto edited = edit(id_of("t1"));
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  const std::string copy = copy_on_server();
  EXPECT_EQ(count_of(copy, "\nUID:t0\r"), 1) << copy;
  EXPECT_NE(copy.find("SUMMARY:Edited here\r"), std::string::npos) << copy;
}

INSTANTIATE_TEST_SUITE_P(Names, CopyBesideOwnResourceReadWhole, ::testing::Values("copy.ics", "u-copy.ics"),
                         [](const auto& info) { return info.param == "copy.ics" ? "Before" : "After"; });

}  // namespace
}  // namespace brimlet::testing
