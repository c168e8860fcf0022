/*
 * Every command here is a coroutine that takes the AppState by reference and the rest by value, so
 * the state must stay alive until the awaited call finishes, while strings and requests may be
 * temporaries. Errors come back as IpcError in the expected, and a returned string is the id of
 * the stored message.
 */
#pragma once
// The compose window's draft commands: save (pushed at once), autosave (pushed later, throttled), a copy kept in
// the Trash and its upload to the server's Trash, and throwing a draft away. Each answers as soon as the local row
// is written; network work follows in background tasks.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"

namespace brimlet::commands::compose {

// The local half of a save, with no upload. An empty draft_id means the caller has no earlier
// draft to name.
asio::awaitable<std::expected<std::string, error::IpcError>> save_draft_local(const app::AppState& state,
                                                                             std::string account_id,
                                                                             brimlet::mail::compose::ComposeRequest request,
                                                                             std::optional<std::string> draft_id);

struct AutosaveAnswer {
  std::string message_id;
  // True when the draft was saved but judged too large for the automatic upload; it does not
  // signal an error.
  bool auto_upload_skipped = false;
};

asio::awaitable<std::expected<std::string, error::IpcError>> save_draft(const app::AppState& state,
                                                                       std::string account_id,
                                                                       brimlet::mail::compose::ComposeRequest request,
                                                                       std::optional<std::string> draft_id);
// Waits for a size estimate after the local save, then either schedules the push or reports it as
// skipped.
asio::awaitable<std::expected<AutosaveAnswer, error::IpcError>> autosave_draft(const app::AppState& state,
                                                                              std::string account_id,
                                                                              brimlet::mail::compose::ComposeRequest request,
                                                                              std::optional<std::string> draft_id);
// Fails with not found when the account has no Trash folder.
asio::awaitable<std::expected<std::string, error::IpcError>> save_draft_to_trash(const app::AppState& state,
                                                                                std::string account_id,
                                                                                brimlet::mail::compose::ComposeRequest request);
// Takes the id returned by save_draft_to_trash; any message that is not such a copy is answered as
// not found.
asio::awaitable<std::expected<void, error::IpcError>> upload_trashed_draft(const app::AppState& state,
                                                                          std::string account_id,
                                                                          std::string message_id);
asio::awaitable<std::expected<void, error::IpcError>> discard_autosaved_draft(const app::AppState& state,
                                                                             std::string account_id,
                                                                             std::string message_id);

}  // namespace brimlet::commands::compose
