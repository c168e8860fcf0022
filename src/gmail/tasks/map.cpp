#include "gmail/tasks/map.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "ascii/ascii.h"

namespace brimlet::gmail::tasks::map {
namespace {

bool completed_word(const std::optional<std::string>& status) {
  return status && ascii::ieq(*status, "completed");
}

nlohmann::json opt_owned(const std::optional<std::string>& text) {
  if (!text || text->empty()) return nullptr;
  return *text;
}

std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> date_part(std::string_view text) {
  if (text.size() < 10) return std::nullopt;
  const std::string_view d = text.substr(0, 10);
  if (d[4] != '-' || d[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return std::nullopt;
  }
  const int y = std::stoi(std::string(d.substr(0, 4)));
  const unsigned m = static_cast<unsigned>(std::stoi(std::string(d.substr(5, 2))));
  const unsigned day = static_cast<unsigned>(std::stoi(std::string(d.substr(8, 2))));
  if (!std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{day}}.ok()) {
    return std::nullopt;
  }
  return std::string(d);
}

std::string build_task_body(const TodoFields& todo, std::string_view now_rfc3339) {
  const bool done = completed_word(todo.status);
  nlohmann::json body = nlohmann::json::object();
  body["title"] = todo.summary.value_or("");
  body["notes"] = opt_owned(todo.description);
  const auto due = todo.due ? date_part(*todo.due) : std::nullopt;
  body["due"] = due ? nlohmann::json(*due + "T00:00:00.000Z") : nlohmann::json(nullptr);
  body["status"] = done ? "completed" : "needsAction";
  body["completed"] = done ? opt_owned(non_empty(todo.completed).value_or(std::string(now_rfc3339))) : nullptr;
  return body.dump();
}

MappedTask map_task(const models::GTask& task) {
  MappedTask m;
  m.uid = task.id;
  m.etag = task.etag;
  m.summary = non_empty(task.title);
  m.description = non_empty(task.notes);
  if (task.due) {
    if (auto day = date_part(*task.due)) m.due = *day + "T00:00:00";
  }
  const bool done = task.status == "completed";
  m.status = done ? "completed" : "needs-action";
  if (done) m.completed = task.completed;
  m.deleted = task.deleted;
  return m;
}

}  // namespace brimlet::gmail::tasks::map
