#pragma once
// The status and completion time a todo is stored with, from what a command asked and what the row held.
#include <optional>
#include <string>

namespace brimlet::commands::calendar {

struct TodoCompletion {
  std::string status;  // lower case
  std::optional<std::string> completed;
  friend bool operator==(const TodoCompletion&, const TodoCompletion&) = default;
};

// Only the exact status "completed" (after lower-casing) keeps a completion time: the requested one, else the
// stored one, else now. Every other status drops it, a requested one included.
TodoCompletion normalize_todo_completion(const std::optional<std::string>& requested_status,
                                         std::optional<std::string> requested_completed,
                                         const std::string& stored_status,
                                         const std::optional<std::string>& stored_completed);

// Full Unicode lower-casing, as the stored status is compared.
std::string lower_status(const std::string& status);

}  // namespace brimlet::commands::calendar
