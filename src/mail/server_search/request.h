#pragma once
// One account's server search as its task receives it: where to search (a folder, the whole account, or the
// folders of one role), the words typed and the local search's filter set.
#include <nlohmann/json_fwd.hpp>

#include <string>
#include <variant>

#include "mail/search/request.h"

namespace brimlet::mail::server_search {

struct ServerSearchScope {
  struct Folder {
    std::string folder_id;
  };
  struct Account {};
  struct Role {
    std::string role;
  };
  std::variant<Folder, Account, Role> value;

  bool is_folder() const noexcept { return std::holds_alternative<Folder>(value); }
  // As the logs print it: Folder { folder_id: "f" }, Account, Role { role: "inbox" }.
  std::string debug() const;
};

struct SearchRequest {
  ServerSearchScope scope;
  std::string account_id;
  std::string query;
  mail::search::SearchFilters filters;
};

// {"tag": "folder" | "account" | "role", ...}: the tag compared exactly; an unknown tag or a missing field throws
// nlohmann's type error, so the command frame refuses the argument.
void from_json(const nlohmann::json& in, ServerSearchScope& out);

}  // namespace brimlet::mail::server_search
