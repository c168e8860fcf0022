#pragma once
// A server message's attachments made into files before a compose window opens it: one raw fetch for every
// attachment still without a file, and, for a message that is not a draft, private copies the new message can
// edit without touching the stored ones.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/mail/attachment_cache.h"
#include "error/ipc_error.h"
#include "mail/storage/records.h"

namespace brimlet::commands::compose {

struct FailedAttachment {
  std::string attachment_id;
  std::optional<std::string> filename;
};

struct DraftAttachmentFetchResult {
  std::vector<brimlet::mail::storage::Attachment> attachments;
  std::vector<FailedAttachment> failed;
};

// "attachments" then "failed" ({"attachment_id", "filename"}).
nlohmann::ordered_json draft_attachments_json(const DraftAttachmentFetchResult& result);

// The ordinal a stored part id names: decimal digits with an optional '+'; anything else is 0 (names nothing).
std::uint64_t attachment_ordinal(const std::optional<std::string>& part_id);

asio::awaitable<std::expected<DraftAttachmentFetchResult, error::IpcError>> fetch_missing_draft_attachments(
    commands::mail::CacheServices services, std::string message_id);
asio::awaitable<void> stage_source_attachments_in(commands::mail::CacheServices services, std::string message_id,
                                                  DraftAttachmentFetchResult& result);
asio::awaitable<std::expected<DraftAttachmentFetchResult, error::IpcError>> fetch_draft_attachments(
    commands::mail::CacheServices services, std::string message_id);
asio::awaitable<std::expected<DraftAttachmentFetchResult, error::IpcError>> fetch_draft_attachments(
    const app::AppState& state, std::string message_id);

}  // namespace brimlet::commands::compose
