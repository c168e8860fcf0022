#pragma once
// Flat message lists: one folder, a unified role folder across accounts (a union of per-folder index walks), and
// the virtual mailboxes of all unread or all flagged mail (each message once). Builders return a RowsStmt whose
// rows are all message columns followed by the bridge's uid, folder_id, bridge_flags and mb_is_* flags.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mail/storage/list_query.h"
#include "mail/storage/records.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::mail::storage {

enum class VirtualMailboxKind { unread, flagged };

struct MergedFolderScope {
  enum class Kind { virtual_mailbox, role };
  Kind kind;
  VirtualMailboxKind virtual_kind = VirtualMailboxKind::unread;
  std::string_view role;  // one of the fixed role words
};

// Exact, case-sensitive: "virtual:unread", "virtual:flagged".
std::optional<VirtualMailboxKind> parse_virtual_folder_id(std::string_view folder_id);
// The virtual test first; then the id trimmed and ASCII-lower-cased against the six role words.
std::optional<MergedFolderScope> parse_merged_folder_scope(std::string_view folder_id);
// Trimmed and ASCII-lower-cased, as a role word is compared.
std::string normalize_role(std::string_view role);

std::string_view kind_predicate(VirtualMailboxKind kind) noexcept;
// "(f.folder_type IS NULL OR LOWER(f.folder_type) NOT IN (...))": the folder types a virtual mailbox leaves out.
std::string excluded_folder_types_sql();

// The row columns after "m.*" of every flat list.
inline constexpr std::string_view kBridgeRowColumns =
    "mb.uid AS uid, mb.folder_id AS folder_id, mb.flags AS bridge_flags, mb.is_read AS mb_is_read, "
    "mb.is_flagged AS mb_is_flagged, mb.is_answered AS mb_is_answered, mb.is_draft AS mb_is_draft, "
    "mb.is_deleted AS mb_is_deleted";

std::string list_messages_sql(std::string_view extra_clause, bool has_cursor, const list_query::ListQuery& query);
list_query::RowsStmt list_messages_stmt(const std::string& folder_id, std::span<const std::int64_t> categories,
                                        const std::optional<list_query::PageCursor>& cursor,
                                        const list_query::ListQuery& query);

// The number of rows list_messages_stmt gives for the whole folder, counted without building the rows.
list_query::RowsStmt count_messages_stmt(const std::string& folder_id, std::span<const std::int64_t> categories,
                                         const list_query::ListQuery& query);

namespace unified {
list_query::RowsStmt list_messages_merged_by_date_stmt(std::span<const std::string> folder_ids,
                                                       const std::optional<list_query::PageCursor>& cursor,
                                                       const list_query::ListQuery& query);
// The accounts' folders of the role, by folder id.
std::expected<std::vector<std::string>, std::string> resolve_role_folder_ids(db::Connection& conn,
                                                                             std::span<const std::string> account_ids,
                                                                             std::string_view role);
}  // namespace unified

namespace virtual_mailbox {
// A page of the mailbox over the folders in date order (the query's sort key is not read), each message once from
// its preferred folder.
list_query::RowsStmt list_virtual_messages_by_date_stmt(std::span<const std::string> folder_ids,
                                                        VirtualMailboxKind kind,
                                                        const std::optional<list_query::PageCursor>& cursor,
                                                        std::span<const std::string> retained_ids,
                                                        const list_query::ListQuery& query);
// How many messages the mailbox lists over the accounts (each once, whatever folders hold it), with the query's
// filters; retained ids are not counted.
list_query::RowsStmt count_virtual_messages_stmt(std::span<const std::string> account_ids, VirtualMailboxKind kind,
                                                 const list_query::ListQuery& query);
std::expected<std::int64_t, std::string> count_virtual_messages(db::Connection& conn, const std::string& account_id,
                                                                VirtualMailboxKind kind);
}  // namespace virtual_mailbox

// Runs the statement with `limit` for every page-limit bind; rows as records with the folder's own flags.
std::expected<std::vector<Message>, std::string> fetch_messages(db::Connection& conn, const list_query::RowsStmt& stmt,
                                                                std::int64_t limit);

}  // namespace brimlet::mail::storage
