#pragma once
// The web UI's immediate synchronisation of one account (in stages it can follow through change events) or one
// folder, beside the schedule: the progressive account sync only tries the account's "mail" lock and answers
// "mail sync already in progress" when another holder has it; the folder sync takes only the folder's lock.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/idle/manager.h"
#include "platform/app_handle.h"
#include "rt/cancellation.h"
#include "sync/bg_body.h"
#include "sync/sync_error.h"

namespace brimlet::sync::manual {

struct SyncStatus {
  bool success = true;
  std::uint64_t mailboxes_synced = 0;
  std::uint64_t messages_synced = 0;
  std::string message;
};
nlohmann::ordered_json sync_status_json(const SyncStatus& status);

SyncStatus mail_sync_disabled_status();
SyncStatus mail_sync_in_progress_status();

struct Services {
  db::pool::PoolHandle pool;
  std::optional<platform::AppHandle> app;
  std::shared_ptr<bg_body::BgBodyManager> bg_bodies;
  std::shared_ptr<mail::idle::IdleManager> idle;
};

using Answer = std::expected<SyncStatus, error::IpcError>;

// How long sync_account_progressive waits for its folders before it answers with the state they have reached
// ("success" false, "sync still running after ..."); the folders go on in the background and release the account's
// "mail" lock when they end. A server that stalls a folder can then hold its folder, never the caller.
// BRIMLET_SYNC_ANSWER_LIMIT_MS, read once, overrides it (tests).
inline constexpr std::chrono::seconds kProgressiveAnswerLimit{120};
std::chrono::milliseconds progressive_limit();
void set_progressive_limit(std::chrono::milliseconds limit);

asio::awaitable<Answer> sync_account_progressive(Services services, std::string account_id);
asio::awaitable<Answer> sync_folder(Services services, std::string account_id, std::string folder_id);

// NETWORK for connection failures, AUTH (with "oauth_reauth_required") for authentication failures, INTERNAL
// otherwise. `context` is "folders" or "gmail".
error::IpcError classify_folder_sync_error(const std::optional<platform::AppHandle>& app, const std::string& account_id,
                                           std::string_view context, const provider::SyncError& error);

// A printed SyncError back into its kind and message; any other text is a Protocol error carrying it whole.
provider::SyncError parse_sync_error_text(std::string_view text);

}  // namespace brimlet::sync::manual
