// Local todos as Google task bodies and Google tasks as todo rows.
#include <gtest/gtest.h>

#include "gmail/tasks/decode.h"
#include "gmail/tasks/map.h"

namespace brimlet::gmail::tasks::map {
namespace {

// The status is compared without case but not trimmed: "completed " with its trailing blank
// becomes needsAction, and its completion time is dropped with it.
TEST(GoogleTaskBody, StatusDueNotesAndCompletion) {
  struct Case {
    TodoFields todo;
    // All five members are always written, so a cleared field is sent as null. Empty notes become
    // null, while a missing title becomes an empty string.
    const char* body;
  } cases[] = {
      {{"Buy", "", "2024-03-05T09:00:00", "COMPLETED", std::nullopt},
       R"({"completed":"2026-01-01T00:00:00+00:00","due":"2024-03-05T00:00:00.000Z","notes":null,"status":"completed","title":"Buy"})"},
      {{std::nullopt, "n", "2024-3-5", "Completed", "2024-03-01T10:00:00Z"},
       R"({"completed":"2024-03-01T10:00:00Z","due":null,"notes":"n","status":"completed","title":""})"},
      {{"x", std::nullopt, "2024-02-30", "completed ", "2024-03-01T10:00:00Z"},
       R"({"completed":null,"due":null,"notes":null,"status":"needsAction","title":"x"})"},
      {{"x", std::nullopt, std::nullopt, "done", std::nullopt},
       R"({"completed":null,"due":null,"notes":null,"status":"needsAction","title":"x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(build_task_body(c.todo, "2026-01-01T00:00:00+00:00"), c.body);
  }
  // Only the date survives. The cases above show that it must also exist and be padded: 2024-02-30
  // and 2024-3-5 give a null due.
  EXPECT_EQ(date_part("2024-03-05T09:00:00").value_or(""), "2024-03-05");
  EXPECT_FALSE(date_part("2024-03-0"));
  EXPECT_FALSE(date_part("2024/03/05"));
}

TEST(GoogleTaskRows, MappedAsTheTodoTableHoldsThem) {
  auto page = decode::tasks_page(R"({"items":[
      {"id":"a","title":"","notes":"","status":"needsAction","completed":"2024-01-01T00:00:00Z","due":"2024-03-05T00:00:00.000Z"},
      {"id":"b","status":"completed","completed":"2024-01-02T00:00:00Z","due":"bad","deleted":true,"hidden":true}]})");
  ASSERT_TRUE(page) << page.error();
  // A completion time is dropped while the status is needsAction, and empty texts become none.
  const auto a = map_task(page->items[0]);
  EXPECT_FALSE(a.summary);
  EXPECT_FALSE(a.description);
  EXPECT_EQ(a.status, "needs-action");
  EXPECT_FALSE(a.completed);
  EXPECT_EQ(a.due.value_or(""), "2024-03-05T00:00:00");
  // An unreadable due date is left out without failing the task, and a deleted task is still
  // mapped so that its flag reaches the caller.
  const auto b = map_task(page->items[1]);
  EXPECT_EQ(b.status, "completed");
  EXPECT_EQ(b.completed.value_or(""), "2024-01-02T00:00:00Z");
  EXPECT_FALSE(b.due);
  EXPECT_TRUE(b.deleted);
  EXPECT_FALSE(decode::tasks_page(R"({"items":[{"title":"no id"}]})"));
  EXPECT_FALSE(decode::lists_page(R"({"items":[{"id":"a","id":"b"}]})"));
  auto empty = decode::lists_page("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->next_page_token);
}

}  // namespace
}  // namespace brimlet::gmail::tasks::map
