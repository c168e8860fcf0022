#pragma once
// Downloads of one message while a user waits: the body with its attachments and inline images for the reader
// (guarded against a UID that no longer names the opened message), and the raw message as the server holds it,
// each with the folder generation seen at SELECT so the caller can guard what it writes.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mime_parser/mail/parser.h"
#include "rt/clock.h"
#include "sync/sync_error.h"

namespace brimlet::sync::imap_provider {

using provider::SyncError;

struct FetchBodyResult {
  std::string body_id;
  std::optional<std::string> html;
  std::optional<std::string> text;
  std::string created_at;
  std::vector<mime_parser::mail::ParsedAttachment> attachments;
  std::vector<mime_parser::mail::InlineImageData> inline_images;
  std::optional<std::string> invite_type;
  bool has_attachments = false;
  std::optional<std::uint32_t> uid_validity;
};

// The message id of the folder's membership with that UID.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> bridge_message_id(db::pool::PoolHandle pool,
                                                                                          std::string folder_id,
                                                                                          std::uint32_t uid);

// What the header sync stored of the message's server copy: the size the server reported (none when unknown) and
// whether its structure showed an attachment (assumed when the row cannot be read).
struct StoredServerCopy {
  std::optional<std::uint64_t> size;
  bool has_attachments = true;
};
asio::awaitable<StoredServerCopy> stored_server_copy(db::pool::PoolHandle pool, std::string message_id);

asio::awaitable<std::expected<FetchBodyResult, SyncError>> fetch_body_with_attachments(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::uint32_t uid,
    std::optional<std::string> expected_message_id);

asio::awaitable<std::expected<std::pair<std::string, std::optional<std::uint32_t>>, SyncError>>
fetch_message_raw_full_with_generation(db::pool::PoolHandle pool, std::string account_id, std::string folder_id,
                                       std::uint32_t uid, rt::Clock& permit_clock = rt::system_clock());

}  // namespace brimlet::sync::imap_provider
