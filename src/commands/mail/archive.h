#pragma once
// Archive across accounts: Gmail mail loses its inbox and category labels (queued label change), other mail moves
// into the account's archive folder. Skipped messages are only logged; a failed group counts as failed.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "commands/mail/context.h"
#include "error/ipc_error.h"

namespace brimlet::commands::mail {

struct ArchiveOutcome {
  std::vector<std::string> archived;  // Gmail groups first, then IMAP groups
  std::uint32_t failed = 0;
};

asio::awaitable<std::expected<ArchiveOutcome, error::IpcError>> archive_messages_internal(
    const OrganiseContext& ctx, std::vector<std::string> message_ids,
    std::optional<std::vector<std::string>> source_folder_ids);

}  // namespace brimlet::commands::mail
