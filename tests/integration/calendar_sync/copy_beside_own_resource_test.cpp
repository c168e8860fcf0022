// Another client's copy of a resource of two events ("copy.ics": t0 and t1) lands in a calendar beside t0's own
// resource ("t0.ics"): t0 stays listed from its own resource and t1 is listed from the copy, whose part of t0 the
// program lists nothing from. The user's edit or delete of t1 rewrites the copy with that part as the server holds it
// (another client's text the user never touched), and once another client deletes t0's own resource, t0 is listed
// from the copy, as it is once the user deletes t0 (events and to-dos alike). A pull that reads the calendar whole
// keeps t0's row where it stands, whichever name sorts first. The running program against the fake backend's DAV side.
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
  void seed(const Json& resources) const {
    fake.control("POST", "/__fake/dav/seed",
                 {{"calendars", {{{"name", "work"}, {"displayname", "Work"},
                                  {"components", Json::array({"VEVENT", "VTODO"})}, {"resources", resources}}}}});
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
  // The member reads (GET or multiget) of one pass with nothing changed on the server, as "METHOD path" lines.
  std::string reads_in_unchanged_pass() const {
    const auto before = fake.journal();
    EXPECT_EQ(sync().code, 0);
    std::string reads;
    for (const auto& r : fake.journal(before.empty() ? 0 : before.back().id))
      if (r.method == "GET" || r.body.find("calendar-multiget") != std::string::npos)
        reads += r.method + " " + r.path + "\n";
    return reads;
  }
  // The texts the calendar starts with and the copy that arrives, and the table their rows stand in.
  std::string own = kOwn, copy = kCopy, table = "events";
  std::string calendar, copy_name;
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
