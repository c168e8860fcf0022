#pragma once
// The folder the web UI shows for each account, and the order a round synchronises folders in: the folder on
// screen first (unless it is INBOX or local), otherwise every INBOX first; the rest goes to the worker pool.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/storage/records.h"

namespace brimlet::sync::active_folder {

using mail::storage::Folder;

std::optional<std::string> get(std::string_view account_id);
// A folder id replaces the account's entry; none removes it.
void set(std::string_view account_id, std::optional<std::string> folder_id);

struct FolderPlan {
  std::vector<Folder> first;  // one by one, in order
  std::vector<Folder> rest;   // on the worker pool
  bool active_priority = false;
};

// ASCII case-insensitive "INBOX".
bool is_inbox(const Folder& folder);

FolderPlan plan_folder_order(const std::vector<Folder>& catalogue, const std::optional<std::string>& active_id);

}  // namespace brimlet::sync::active_folder
