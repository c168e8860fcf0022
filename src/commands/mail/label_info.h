#pragma once
// The label chips of a conversation and whether it is important, from the folders its messages belong to.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::commands::mail {

struct LabelChip {
  std::string id;
  std::string name;
  std::optional<std::string> folder_type;  // as stored
};
struct ThreadLabelInfo {
  bool important = false;
  std::vector<LabelChip> labels;  // chip order
};

// Inbox first, plain labels next, then the system roles in a fixed order (compared in ASCII lower case).
int chip_sort_rank(const std::optional<std::string>& folder_type);

asio::awaitable<std::expected<ThreadLabelInfo, error::IpcError>> get_thread_label_info(
    db::pool::PoolHandle pool, std::string account_id, std::vector<std::string> message_ids);

}  // namespace brimlet::commands::mail
