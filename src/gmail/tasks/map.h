#pragma once
// Local todos as Google task bodies and Google tasks as todo rows.
#include <optional>
#include <string>
#include <string_view>

#include "gmail/tasks/models.h"

namespace brimlet::gmail::tasks::map {

struct TodoFields {
  std::optional<std::string> summary, description, due, status, completed;
};

// `now_rfc3339`: the completion time of a completed todo that has none.
std::string build_task_body(const TodoFields& todo, std::string_view now_rfc3339);
// The first ten characters when they are a date YYYY-MM-DD.
std::optional<std::string> date_part(std::string_view text);

struct MappedTask {
  std::string uid;
  std::optional<std::string> etag, summary, description, due, completed;
  std::string status;  // "completed" or "needs-action"
  bool deleted = false;
};
MappedTask map_task(const models::GTask& task);

}  // namespace brimlet::gmail::tasks::map
