#pragma once
// A Gmail account's server folders as its label list gives them: one row per label that holds mail (its full path
// is the label id) and the all-mail row, upserted by full path; rows of labels gone from the server are removed,
// except those of the protected system kinds, and only when the answer carried system labels at all.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/storage/records.h"

namespace brimlet::mail::storage::gmail {

struct GmailFolderSpec {
  std::string full_path;
  std::string name;
  std::optional<std::string> folder_type;
};

// The folders in spec order, built from the specs (counts zero). `has_system_labels` false (a partial or broken
// label answer) skips the removal pass. `listed_at` (stored time form): when the label answer was asked for; a
// folder made since (a label the user created while the answer was on its way) is not taken for one the answer
// lacks. Statements are not wrapped in one transaction: rows written before an error stay.
asio::awaitable<std::expected<std::vector<Folder>, std::string>> save_gmail_folders(
    db::pool::PoolHandle pool, std::string account_id, std::vector<GmailFolderSpec> specs, bool has_system_labels,
    std::optional<std::string> listed_at = std::nullopt);

}  // namespace brimlet::mail::storage::gmail
