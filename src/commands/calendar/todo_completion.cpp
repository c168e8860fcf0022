#include "commands/calendar/todo_completion.h"

#include <unicode/unistr.h>

#include "calendar/storage/clock.h"

namespace brimlet::commands::calendar {

std::string lower_status(const std::string& status) {
  std::string out;
  icu::UnicodeString::fromUTF8(status).toLower().toUTF8String(out);
  return out;
}

TodoCompletion normalize_todo_completion(const std::optional<std::string>& requested_status,
                                         std::optional<std::string> requested_completed,
                                         const std::string& stored_status,
                                         const std::optional<std::string>& stored_completed) {
  TodoCompletion out{lower_status(requested_status.value_or(stored_status)), std::nullopt};
  if (out.status != "completed") return out;
  if (requested_completed) {
    out.completed = std::move(requested_completed);
  } else if (stored_completed) {
    out.completed = stored_completed;
  } else {
    out.completed = brimlet::calendar::storage::now_text();
  }
  return out;
}

}  // namespace brimlet::commands::calendar
