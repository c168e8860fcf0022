#pragma once
// The folder commands of the mail view: list, create, rename, move, delete, role assignment, emptying and
// marking a folder read. Each body takes its services as a FolderContext and answers the JSON result or an
// IpcError.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/mail/folder_support.h"
#include "db/sqlite.h"
#include "error/ipc_error.h"

namespace brimlet::commands::mail {

using FolderAnswer = std::expected<nlohmann::ordered_json, error::IpcError>;

asio::awaitable<FolderAnswer> list_folders(FolderContext ctx, std::string account_id);
asio::awaitable<FolderAnswer> create_folder(FolderContext ctx, std::string account_id, std::string folder_name,
                                            std::optional<std::string> parent_folder_id);
asio::awaitable<FolderAnswer> rename_folder(FolderContext ctx, std::string folder_id, std::string new_name);
asio::awaitable<FolderAnswer> move_folder(FolderContext ctx, std::string folder_id,
                                          std::optional<std::string> new_parent_id);
asio::awaitable<FolderAnswer> set_system_folder(FolderContext ctx, std::string folder_id, std::string folder_type);
asio::awaitable<FolderAnswer> clear_system_folder(FolderContext ctx, std::string folder_id);
asio::awaitable<FolderAnswer> delete_folder(FolderContext ctx, std::string folder_id);
asio::awaitable<FolderAnswer> empty_folder(FolderContext ctx, std::string folder_id);
asio::awaitable<FolderAnswer> mark_folder_all_as_read(FolderContext ctx, std::string folder_id);

}  // namespace brimlet::commands::mail
