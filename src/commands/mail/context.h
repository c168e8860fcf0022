#pragma once
// What the organising commands need of the running program: the database, the windows to tell about a change,
// and the kick that starts an account's queue drain after a commit (tests record the kicks instead).
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::mail {

using Kick = std::function<void(db::pool::PoolHandle pool, std::string account_id, bool is_gmail)>;

// Deleting a draft on Gmail before its local row goes; `not_found` when the server no longer has it.
struct DraftDeleteError {
  bool not_found = false;
  std::string text;
};
using GmailDraftDelete = std::function<asio::awaitable<std::expected<void, DraftDeleteError>>(
    db::pool::PoolHandle pool, std::string account_id, std::string draft_id)>;
// Removing the pushed server Drafts copy of a failed send; an error text on failure.
using SentDraftCleanup = std::function<asio::awaitable<std::expected<void, std::string>>(
    db::pool::PoolHandle pool, std::string account_id, std::string message_id)>;

struct OrganiseContext {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  Kick kick;
  // Without an installed Gmail draft deleter this answers "service disabled" and the draft is tombstoned;
  // with_queue takes the installed one.
  GmailDraftDelete delete_gmail_draft = unavailable_gmail_draft_delete();
  SentDraftCleanup cleanup_sent_draft;  // none: the clean-up fails as unavailable

  static GmailDraftDelete unavailable_gmail_draft_delete();

  // The program's own: the queue's real kick.
  static OrganiseContext with_queue(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app);
};

// Account id -> whether it is a Gmail account.
using KickAccounts = std::map<std::string, bool>;

// Badge recount of each folder; a failure is only logged under the tag.
asio::awaitable<void> recount_folders(db::pool::PoolHandle pool, const std::set<std::string>& folder_ids,
                                      std::string_view tag);
// "db:mail_changed" {"account_id", ...extra} to every window.
void emit_mail_changed(const OrganiseContext& ctx, const std::optional<std::string>& account_id,
                       const nlohmann::ordered_json& extra);
void kick_all(const OrganiseContext& ctx, const KickAccounts& accounts);

}  // namespace brimlet::commands::mail
