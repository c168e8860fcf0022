#pragma once
// Replacing what a message's stored copy derives from its source (header fields, body, attachment rows, search
// row) with a fresh download of that source, in one transaction whose first statement checks that the message is
// still where the download found it. The message's identity and its place in the mailbox are never touched.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "mail/storage/bodies.h"

namespace brimlet::mail::storage::redownload {

// The message's fields as the fresh source gives them; bodies already capped.
struct Replacement {
  std::string body_id;
  std::string now;  // every time column written
  std::optional<std::string> html, text;
  std::optional<std::string> subject, from_addr, from_name, to_addr, cc_addr, bcc_addr, reply_to;
  std::string preview;  // "" when the source gives none
  bool has_attachments = false;
  std::optional<std::string> invite_type, priority, auth_results;
  std::int64_t size = 0;
  std::vector<ParsedAttachment> attachments;  // in the parser's order
};

// The new body id, or the skip reason "state_handle_or_token" when the guard no longer held (nothing written).
using ReplaceOutcome = std::variant<BodyWritten, BodySkipped>;

// A database failure is its text; the transaction is then rolled back.
asio::awaitable<std::expected<ReplaceOutcome, std::string>> replace_from_raw(db::pool::PoolHandle pool,
                                                                            std::string message_id,
                                                                            Replacement replacement,
                                                                            ServerWriteGuard guard);

// Whether the message lies in a folder without a server copy (Drafts, Outbox, a local folder).
asio::awaitable<std::expected<bool, std::string>> in_folder_without_server_copy(db::pool::PoolHandle pool,
                                                                               std::string message_id);

// Every attachment row's local_path (of any message) that points into the message's cache folder.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> paths_into_cache_of(db::pool::PoolHandle pool,
                                                                                         std::string message_id);

}  // namespace brimlet::mail::storage::redownload
