#include "gmail/tasks/decode.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "json_input/json_input.h"

namespace brimlet::gmail::tasks::decode {
namespace {

using Json = nlohmann::json;

struct TasksRefusal {
  std::string text;
};

[[noreturn]] void refuse_tasks_member(const std::string& path, std::string_view why) {
  throw TasksRefusal{fmt::format("{} at {}", why, path.empty() ? "/" : path)};
}

const Json& tasks_object(const Json& v, const std::string& path) {
  if (!v.is_object()) refuse_tasks_member(path, "invalid type: expected an object");
  return v;
}

std::optional<std::string> tasks_text(const Json& o, const char* key, const std::string& path) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) refuse_tasks_member(path + "/" + key, "invalid type: expected a string");
  return it->get<std::string>();
}

std::string tasks_id(const Json& o, const std::string& path) {
  auto id = tasks_text(o, "id", path);
  if (!id) refuse_tasks_member(path + "/id", "missing field `id`");
  return *id;
}

models::GTask read_task(const Json& v, const std::string& path) {
  const Json& o = tasks_object(v, path);
  models::GTask t;
  t.id = tasks_id(o, path);
  t.etag = tasks_text(o, "etag", path);
  t.title = tasks_text(o, "title", path);
  t.notes = tasks_text(o, "notes", path);
  t.status = tasks_text(o, "status", path);
  t.due = tasks_text(o, "due", path);
  t.completed = tasks_text(o, "completed", path);
  t.updated = tasks_text(o, "updated", path);
  if (const auto it = o.find("deleted"); it != o.end()) {
    if (!it->is_boolean()) refuse_tasks_member(path + "/deleted", "invalid type: expected a boolean");
    t.deleted = it->get<bool>();
  }
  return t;
}

template <typename Item, typename Read>
void read_items(const Json& o, Read read, std::vector<Item>& out) {
  const auto it = o.find("items");
  if (it == o.end()) return;
  if (!it->is_array()) refuse_tasks_member("/items", "invalid type: expected a sequence");
  for (std::size_t i = 0; i < it->size(); ++i) out.push_back(read((*it)[i], fmt::format("/items/{}", i)));
}

template <typename Read>
auto decode_tasks_answer(std::string_view body, Read read) -> std::expected<decltype(read(Json{})), std::string> {
  auto parsed = json_input::parse_unique_keys(body);
  if (!parsed) return std::unexpected(parsed.error());
  try {
    return read(*parsed);
  } catch (const TasksRefusal& refusal) {
    return std::unexpected(refusal.text);
  }
}

}  // namespace

std::expected<models::GTask, std::string> task(std::string_view body) {
  return decode_tasks_answer(body, [](const Json& j) { return read_task(j, ""); });
}

std::expected<models::GTasksResponse, std::string> tasks_page(std::string_view body) {
  return decode_tasks_answer(body, [](const Json& j) {
    const Json& o = tasks_object(j, "");
    models::GTasksResponse page;
    read_items<models::GTask>(o, read_task, page.items);
    page.next_page_token = tasks_text(o, "nextPageToken", "");
    return page;
  });
}

std::expected<models::TaskListsResponse, std::string> lists_page(std::string_view body) {
  return decode_tasks_answer(body, [](const Json& j) {
    const Json& o = tasks_object(j, "");
    models::TaskListsResponse page;
    read_items<models::GTaskList>(
        o,
        [](const Json& v, const std::string& path) {
          const Json& l = tasks_object(v, path);
          return models::GTaskList{tasks_id(l, path), tasks_text(l, "title", path), tasks_text(l, "updated", path)};
        },
        page.items);
    page.next_page_token = tasks_text(o, "nextPageToken", "");
    return page;
  });
}

}  // namespace brimlet::gmail::tasks::decode
