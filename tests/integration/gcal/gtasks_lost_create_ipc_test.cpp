// A todo of a Gmail account whose Google Tasks insert is answered with something that is not a task (text that is
// not JSON, an answer cut short, a 500), whether or not Google carried it out, and whether or not the pull that
// follows can read the list: after the next round Google holds the task once and the program one row for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/gcal/gmail_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kListTasks = "/google/tasks/v1/lists/L1/tasks";

class GoogleTasksLostCreate : public GmailProgram {
 protected:
  void SetUp() override {
    GmailProgram::SetUp();
    if (HasFatalFailure()) return;
    fake.control("POST", "/__fake/gcal/seed",
                 {{"email", email},
                  {"calendars", {{{"id", email}, {"summary", email}, {"accessRole", "owner"}, {"primary", true}}}},
                  {"events", {{email, Json::array()}}}});
    fake.control("POST", "/__fake/gtasks/seed",
                 {{"email", email}, {"lists", {{{"id", "L1"}, {"title", "Mine"}, {"tasks", Json::array()}}}}});
    launch();
    account = sign_in(1);
    ASSERT_FALSE(HasFailure());
    round();
    // The store's reader answers "<none>" for a missing row, so the wait counts the list's rows instead.
    ASSERT_TRUE(eventually([&] { return q(list_query("COUNT(*)")) == "1"; }, 60s));
    list_id = q(list_query("id"));
  }

  void round() {
    auto done = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
    ASSERT_EQ(done.code, 0) << done.value.dump();
  }
  std::string list_query(const std::string& what) const {
    return "SELECT " + what + " FROM calendars WHERE account_id = '" + account + "' AND url = 'gtasks:L1'";
  }
  // The live tasks on Google titled so.
  int on_google(const std::string& title) {
    const Json state = fake.control("GET", "/__fake/gtasks/state?email=" + email);
    int n = 0;
    for (const auto& [id, task] : state.at("tasks").at("L1").items())
      n += !task.value("deleted", false) && task.value("title", "") == title ? 1 : 0;
    return n;
  }
  int inserts() {
    int n = 0;
    for (const auto& r : fake.journal()) n += r.method == "POST" && r.path == kListTasks ? 1 : 0;
    return n;
  }
  int answered(const std::string& method, int status) {
    int n = 0;
    for (const auto& r : fake.journal()) n += r.method == method && r.path == kListTasks && r.status == status ? 1 : 0;
    return n;
  }
  std::string rows(const std::string& title) {
    return q("SELECT COUNT(*) || '|' || COUNT(url) FROM todos WHERE summary = '" + title + "' AND deleted = 0");
  }

  std::string account, list_id;
};

TEST_F(GoogleTasksLostCreate, AnInsertAnsweredWithoutATaskLeavesOneTaskOnGoogleAndOneRow) {
  struct Case {
    const char* title;
    FakeAnswer insert;
    bool pull_refused;  // the pull right after the insert cannot read the list: the next push must look itself
    int expected_inserts;
  };
  const std::vector<Case> cases{
      {"Garbage carried out", {.status = 200, .body = "<html>saved</html>", .apply = true}, false, 1},
      {"Cut short carried out",
       {.status = 200, .body = R"({"id":"task9","etag":"\"9\"","title":"Cut short carried out"})",
        .truncate_after = 12, .apply = true},
       false, 1},
      {"Server error carried out", {.status = 500, .body = "backend error", .apply = true}, false, 1},
      {"Garbage carried out, list unread", {.status = 200, .body = "<html>saved</html>", .apply = true}, true, 1},
      {"Garbage not carried out", {.status = 200, .body = "<html>saved</html>"}, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    fake.clear_scripts();
    fake.clear_journal();
    fake.script(FakeMatch{.method = "POST", .path = kListTasks}, {c.insert});
    if (c.pull_refused)
      fake.script(FakeMatch{.method = "GET", .path = kListTasks},
                  {FakeAnswer{.status = 400, .json = Json{{"error", {{"code", 400}, {"message", "bad"}}}}}});
    auto created = call(*sandbox, "create_todo",
                        {{"accountId", account}, {"request", {{"calendar_id", list_id}, {"summary", c.title},
                                                              {"due", "2027-01-12"}, {"priority", 0}}}});
    ASSERT_EQ(created.code, 0) << created.value.dump();
    // The push the command started sent the insert and, with the pull after it, is over.
    ASSERT_TRUE(eventually([&] { return inserts() == 1 && (!c.pull_refused || answered("GET", 400) == 1); }, 30s));
    if (!c.pull_refused) {
      ASSERT_TRUE(eventually([&] { return answered("GET", 200) >= 1; }, 30s));
    }
    // The next round settles it, and one more changes nothing.
    round();
    ASSERT_TRUE(eventually([&] { return rows(c.title) == "1|1" && on_google(c.title) == 1; }, 30s))
        << rows(c.title) << " rows, " << on_google(c.title) << " on Google";
    round();
    ASSERT_TRUE(eventually([&] { return answered("GET", 200) >= 2; }, 30s));
    EXPECT_EQ(on_google(c.title), 1);
    EXPECT_EQ(rows(c.title), "1|1");
    EXPECT_EQ(inserts(), c.expected_inserts);
    const std::string id = created.value.get<std::string>();
    EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE id = '" + id + "' AND url IS NOT NULL AND create_sent IS NULL"),
              "1");
  }
}

// Deleted by the user before any pass knew what its lost create made: the push finds the task and deletes it with
// the row, so that it does not come back at the next pull.
TEST_F(GoogleTasksLostCreate, ATodoDeletedAfterALostCreateTakesTheTaskItMadeWithIt) {
  const std::string title = "Made then deleted";
  fake.clear_journal();
  fake.script(FakeMatch{.method = "POST", .path = kListTasks},
              {FakeAnswer{.status = 200, .body = "<html>saved</html>", .apply = true}});
  fake.script(FakeMatch{.method = "GET", .path = kListTasks},
              {FakeAnswer{.status = 400, .json = Json{{"error", {{"code", 400}, {"message", "bad"}}}}}});
  auto created = call(*sandbox, "create_todo",
                      {{"accountId", account}, {"request", {{"calendar_id", list_id}, {"summary", title}, {"priority", 0}}}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  ASSERT_TRUE(eventually([&] { return inserts() == 1 && answered("GET", 400) == 1; }, 30s));
  ASSERT_EQ(on_google(title), 1);

  auto removed = call(*sandbox, "delete_todo_cmd", {{"accountId", account}, {"todoId", created.value.get<std::string>()}});
  ASSERT_EQ(removed.code, 0) << removed.value.dump();
  ASSERT_TRUE(eventually([&] { return on_google(title) == 0; }, 30s)) << "the task the lost create made stayed";
  round();
  ASSERT_TRUE(eventually([&] { return answered("GET", 200) >= 2; }, 30s));
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE summary = '" + title + "'"), "0");
  EXPECT_EQ(on_google(title), 0);
  EXPECT_EQ(inserts(), 1);
}

}  // namespace
}  // namespace brimlet::testing
