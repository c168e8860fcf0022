#pragma once
// The server folders a search covers: one folder, the folders of a role, the filter's folder ids, or every server
// folder of the account but trash, junk and drafts. Local folders and other accounts' folders never take part.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/server_search/request.h"

namespace brimlet::mail::server_search::scope {

struct FolderRef {
  std::string id;
  std::string full_path;
  bool operator==(const FolderRef&) const = default;
};

struct ScopeFolders {
  std::vector<FolderRef> folders;
  bool explicit_choice = false;  // folder ids or a role, not the account's default set
};

// The statement a scope resolves through and what it binds after the account id; the ids asked for by name when
// the scope names folders (each one missing from the answer is warned about).
struct ScopeQuery {
  std::string sql;
  std::vector<std::string> binds;
  bool explicit_choice = false;
  std::vector<std::string> requested_ids;
};
ScopeQuery plan_scope_query(const ServerSearchScope& scope, const mail::search::SearchFilters& filters);

// Rows (id, full_path) of the statement with the account id bound first and `second` next; a database failure
// is logged and gives no rows.
asio::awaitable<std::vector<FolderRef>> query_folder_refs(db::pool::PoolHandle pool, std::string sql,
                                                          std::string account_id, std::vector<std::string> binds);

// Never fails: a database failure gives an empty list.
asio::awaitable<ScopeFolders> resolve_scope_folders(db::pool::PoolHandle pool, std::string account_id,
                                                    ServerSearchScope scope, mail::search::SearchFilters filters);

}  // namespace brimlet::mail::server_search::scope
