#include "json_input/refusal.h"
#include "mail/server_search/request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace brimlet::mail::server_search {

std::string ServerSearchScope::debug() const {
  if (const auto* folder = std::get_if<Folder>(&value)) return fmt::format("Folder {{ folder_id: \"{}\" }}", folder->folder_id);
  if (const auto* role = std::get_if<Role>(&value)) return fmt::format("Role {{ role: \"{}\" }}", role->role);
  return "Account";
}

void from_json(const nlohmann::json& in, ServerSearchScope& out) {
  if (!in.is_object()) json_input::refuse_record("scope must be an object");
  const auto tag = in.find("tag");
  if (tag == in.end() || !tag->is_string()) json_input::refuse_record("missing field `tag`");
  const auto& name = tag->get_ref<const std::string&>();
  auto field = [&](const char* key) {
    const auto it = in.find(key);
    if (it == in.end() || !it->is_string())
      json_input::refuse_record(fmt::format("missing field `{}`", key));
    return it->get<std::string>();
  };
  if (name == "folder") {
    out.value = ServerSearchScope::Folder{field("folder_id")};
  } else if (name == "account") {
    out.value = ServerSearchScope::Account{};
  } else if (name == "role") {
    out.value = ServerSearchScope::Role{field("role")};
  } else {
    json_input::refuse_record(fmt::format("unknown variant `{}`, expected one of `folder`, `account`, `role`", name));
  }
}

}  // namespace brimlet::mail::server_search
