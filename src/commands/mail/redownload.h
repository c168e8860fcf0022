#pragma once
// A fresh download of a stored message: its derived content is replaced while its identity and its place in the
// mailbox stay. The download is a parameter so the command is tested against a scripted server copy.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "commands/mail/reading.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/reading/fetch_handle.h"
#include "platform/app_handle.h"

namespace brimlet::commands::mail {

using RawFetch = std::function<asio::awaitable<std::expected<brimlet::mail::reading::RawFetched, sync::provider::SyncError>>(
    std::string account_id, brimlet::mail::reading::MessageFetchHandle handle)>;

// The download as the program makes it: IMAP through an ad-hoc session, Gmail through the installed source.
RawFetch server_raw_fetch(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app);

// NOT_FOUND "error.mail.not_found" when the server no longer has the message under that handle; otherwise NETWORK
// "error.mail.fetch_failed". The display text is the detail of both.
error::IpcError redownload_fetch_error(const sync::provider::SyncError& error);

// Returns the message's account id.
asio::awaitable<std::expected<std::string, error::IpcError>> redownload_message_with(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::filesystem::path data_root,
    std::string message_id, RawFetch fetch);

// The command: the data root, the redownload, then "db:mail_changed" with the message id on success only.
asio::awaitable<std::expected<void, error::IpcError>> redownload_message_with_context(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string message_id,
    DataRootLookup data_root, RawFetch fetch);

}  // namespace brimlet::commands::mail
