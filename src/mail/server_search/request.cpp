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
  if (!in.is_object()) throw nlohmann::json::type_error::create(302, "scope must be an object", &in);
  const auto tag = in.find("tag");
  if (tag == in.end() || !tag->is_string()) throw nlohmann::json::type_error::create(302, "missing field `tag`", &in);
  const auto& name = tag->get_ref<const std::string&>();
  auto field = [&](const char* key) {
    const auto it = in.find(key);
    if (it == in.end() || !it->is_string())
      throw nlohmann::json::type_error::create(302, fmt::format("missing field `{}`", key), &in);
    return it->get<std::string>();
  };
  if (name == "folder") {
    out.value = ServerSearchScope::Folder{field("folder_id")};
  } else if (name == "account") {
    out.value = ServerSearchScope::Account{};
  } else if (name == "role") {
    out.value = ServerSearchScope::Role{field("role")};
  } else {
    throw nlohmann::json::type_error::create(
        302, fmt::format("unknown variant `{}`, expected one of `folder`, `account`, `role`", name), &in);
  }
}

}  // namespace brimlet::mail::server_search
