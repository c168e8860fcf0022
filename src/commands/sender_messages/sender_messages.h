#pragma once
// All mail of one sender in chosen folders of one account: counted (with whether the local copy is complete), or
// moved to another folder after the server has been asked for what was never downloaded.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "commands/mail/context.h"
#include "error/ipc_error.h"
#include "mail/server_search/sender_fill.h"

namespace brimlet::commands::sender_messages {

struct SenderCount {
  std::uint32_t count = 0;
  bool complete = false;
};
struct SenderMove {
  std::uint32_t moved = 0;
  std::uint32_t failed = 0;
  bool server_checked = false;
};

// VALIDATION "error.mail.move_failed" / "empty sender" for a sender that is blank.
std::expected<void, error::IpcError> require_sender(const std::string& sender);

asio::awaitable<std::expected<SenderCount, error::IpcError>> count_sender_messages(db::pool::PoolHandle pool,
                                                                                  std::string account_id,
                                                                                  std::string sender,
                                                                                  std::vector<std::string> folder_ids);

asio::awaitable<std::expected<SenderMove, error::IpcError>> move_sender_messages(
    const mail::OrganiseContext& ctx, ::brimlet::mail::server_search::sender_fill::SenderFillDeps fill,
    std::string account_id, std::string sender, std::vector<std::string> folder_ids, std::string target_folder_id);

}  // namespace brimlet::commands::sender_messages
