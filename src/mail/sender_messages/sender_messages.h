#pragma once
// Which stored messages belong to one sender: the first From address, compared without letter case and
// surrounding white space, in chosen server folders of one account.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"

namespace brimlet::mail::sender_messages {

struct SenderMessage {
  std::string id;
  std::string thread_id;
  std::string folder_id;
  bool operator==(const SenderMessage&) const = default;
};

struct FolderSyncFacts {
  std::string id;
  bool fully_fetched = false;
  std::string sync_state;
};

// The lower-cased address of the first entry of a stored From value (a JSON list of address objects, or header
// text); none when there is no usable address.
std::optional<std::string> first_address_email(std::string_view from_value);

// Each message once, with the folder that sorts first; messages already in `excluded` are left out.
asio::awaitable<std::expected<std::vector<SenderMessage>, std::string>> resolve_sender_messages(
    db::pool::PoolHandle pool, std::string account_id, std::string sender, std::vector<std::string> folder_ids,
    std::optional<std::string> excluded);

asio::awaitable<std::expected<std::vector<FolderSyncFacts>, std::string>> load_folder_sync_facts(
    db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> folder_ids);

// Unicode white space trimmed and Unicode lower case.
std::string normalize_sender(std::string_view sender);

}  // namespace brimlet::mail::sender_messages
