#pragma once
// Local rows of composed messages: a new draft, Outbox entry or named-folder copy written in one transaction,
// the rewrite of an existing row from newer content, and whether a row is a draft the server knows about. None of
// them announces anything; their callers do.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "db/pool.h"
#include "mail/compose/request.h"
#include "mail/storage/folders.h"

namespace brimlet::mail::outbox {

// The one condition deciding whether a `messages` row still needs a server push.
inline constexpr std::string_view kPushableDraft = storage::kPushableDraft;

inline constexpr std::string_view kLocalDraftsName = "임시 보관함";
inline constexpr std::string_view kLocalOutboxName = "보낼 편지함";

// A sync status ("draft" makes a draft in the Drafts folder; anything else an Outbox entry), or a folder the new
// row is placed in as a synced draft (the Trash copy).
struct SyncStatusTarget {
  std::string status;
};
struct FolderTarget {
  std::string folder_id;
};
using NewRowTarget = std::variant<SyncStatusTarget, FolderTarget>;

// The new row's id, or a keyed failure text; nothing of the row is left behind on failure (a newly made local
// Drafts or Outbox folder stays). Lookups run before the write transaction, each on its own pooled connection.
// The request's inline images are stored as passed.
asio::awaitable<std::expected<std::string, std::string>> insert_new_local_row(NewRowTarget target,
                                                                              db::pool::PoolHandle pool,
                                                                              std::string account_id,
                                                                              compose::ComposeRequest request);

// Rewrites the row from the request inside the caller's write transaction; neither commits nor rolls back. Every
// rewrite gives the body row a new id, which the IMAP push reads as the content version. `now` is RFC 3339 UTC.
std::expected<void, std::string> apply_draft_content(db::Connection& conn, const std::string& message_id,
                                                     const compose::ComposeRequest& request,
                                                     const std::string& now);

// A row marked as a draft, carrying a Gmail draft id, or filed in a Drafts folder; false when there is no row.
std::expected<bool, std::string> is_server_draft(db::Connection& conn, const std::string& message_id);

}  // namespace brimlet::mail::outbox
