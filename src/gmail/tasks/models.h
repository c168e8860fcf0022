#pragma once
// The records of Google Tasks answers: a task, a page of tasks, a page of task lists.
#include <optional>
#include <string>
#include <vector>

namespace brimlet::gmail::tasks::models {

struct GTask {
  std::string id;
  std::optional<std::string> etag, title, notes, status, due, completed, updated;
  bool deleted = false;
};

struct GTasksResponse {
  std::vector<GTask> items;
  std::optional<std::string> next_page_token;
};

struct GTaskList {
  std::string id;
  std::optional<std::string> title, updated;
};

struct TaskListsResponse {
  std::vector<GTaskList> items;
  std::optional<std::string> next_page_token;
};

}  // namespace brimlet::gmail::tasks::models
