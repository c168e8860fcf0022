#pragma once
// Which local files a compose request may attach. The page names paths, and the builder would read whatever it is
// given, so every intake of a request (send and draft commands) checks them first: a path is taken only when it
// resolves to a regular file that lies in the attachments folder of the data root, is already the stored local
// file of one of the account's attachments, or was granted by the user (the grant hook). Anything else is refused
// before anything is written.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"

namespace brimlet::mail::compose {

// Whether the user granted this resolved path to the account (a file picked in a dialog, dropped on the window).
// The default grants nothing.
using AttachmentGrant = std::function<bool(const std::string& account_id, const std::filesystem::path& resolved)>;
void install_attachment_grant(AttachmentGrant grant);

// VALIDATION "error.mail.attachment_failed" with the refused file name as detail, or a database failure text as
// detail when the stored attachments could not be read. `attachments_root` defaults to <data root>/attachments.
asio::awaitable<std::expected<void, error::IpcError>> check_attachment_paths(
    db::pool::PoolHandle pool, std::string account_id, const ComposeRequest& request,
    std::optional<std::filesystem::path> attachments_root);

// One path by the same rule, for features that read a file the page names outside a compose request (the large-
// attachment upload, the file statistics): the resolved regular file, or none when the path is not one the user
// may attach. Without an account, a stored attachment file of any account counts.
asio::awaitable<std::optional<std::filesystem::path>> allowed_attachment_file(
    db::pool::PoolHandle pool, std::optional<std::string> account_id, std::string path,
    std::optional<std::filesystem::path> attachments_root);

}  // namespace brimlet::mail::compose
