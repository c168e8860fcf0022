#pragma once
// The server folders of an IMAP account as the catalogue synchronisation writes them: one upsert per listed
// mailbox (a role the user chose is never overwritten), the roles the user has claimed, and the removal of
// server folders the listing no longer names.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <set>
#include <string>

#include "db/pool.h"
#include "mail/storage/records.h"

namespace brimlet::mail::storage {

struct ServerFolderRow {
  std::string name;
  std::string full_path;
  std::optional<std::string> delimiter;
  std::string flags_json = "[]";
  std::optional<std::string> role;  // the derived role, already cleared when the user claimed it elsewhere
};

// The non-NULL roles of the account's rows whose role the user set.
std::expected<std::set<std::string>, std::string> user_claimed_roles(db::Connection& conn,
                                                                     const std::string& account_id);

// One statement: inserts the row or refreshes name, delimiter, flags, updated_at and (unless the user set it) the
// role of the account's row at that path. The folder as stored afterwards, with `now` as its pass times.
std::expected<Folder, std::string> upsert_server_folder(db::Connection& conn, const std::string& account_id,
                                                        const ServerFolderRow& row, const std::string& now);

// Removes each server folder of the account whose path is not listed, unless the user set its role or its role is
// one of inbox, sent, drafts, trash or junk. Queued moves into it are undone first; its memberships go with it.
asio::awaitable<std::expected<void, std::string>> prune_missing_imap_folders(
    db::pool::PoolHandle pool, std::string account_id, std::set<std::string, std::less<>> listed_paths);

}  // namespace brimlet::mail::storage
