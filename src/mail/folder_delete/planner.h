#pragma once
// Which full paths deleting a folder removes, in which order, and which folders refuse the deletion. Pure: the
// run (run.h) feeds it the stored folder rows and the server's LIST answer.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/ipc_error.h"
#include "mail/imap_client/list_folders.h"
#include "mail/storage/records.h"

namespace brimlet::mail::folder_delete {

using imap_client::ImapFolder;
using storage::Folder;

inline constexpr std::string_view kDeleteFailed = "error.mail.folder_delete_failed";

// VALIDATION "error.mail.folder_delete_failed" with the detail.
error::IpcError refusal(std::string detail);

// The name in double quotes with backslash escapes; "" for an empty name.
std::string debug_name(std::string_view name);

// path equals root, or (with a delimiter) starts with root followed by the delimiter. Byte for byte.
bool within(std::string_view path, std::string_view root, const std::optional<std::string>& delimiter);
// "INBOX" in any ASCII case, or a local reserved folder ("__local__:" prefix).
bool protected_path(std::string_view path);

std::expected<void, error::IpcError> validate_list(std::span<const ImapFolder> entries);

// The subtree's full paths, deepest first (equal depth: ascending bytes).
std::expected<std::vector<std::string>, error::IpcError> plan(const Folder& target, std::span<const Folder> rows,
                                                              std::span<const ImapFolder> entries);

}  // namespace brimlet::mail::folder_delete
