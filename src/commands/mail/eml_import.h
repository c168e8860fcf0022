#pragma once
// .eml files brought into an IMAP folder: checked as a batch (readable, a usable Message-ID, not already in the
// folder or the batch), then uploaded one by one with APPEND, dated by the message's own delivery time, and
// recorded under the UID the server gave it.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/records.h"
#include "mime_parser/mail/message_date.h"
#include "platform/app_handle.h"
#include "sync/imap_provider/connect.h"

namespace brimlet::commands::mail {

// Trimmed, outer angle brackets removed, trimmed again, lower-cased (full Unicode).
std::string normalize_message_id(std::string_view text);

// A CR inserted before every LF that has none; the bytes come back untouched (moved) when there is no bare LF.
std::string to_crlf(std::string bytes);

// The text after the last ';' of a Received value outside quoted strings and comments, whitespace collapsed;
// nothing without such a ';' or when the text is not UTF-8.
std::optional<std::string> received_date_text(std::string_view raw_value);

// The first Received field that yields a date, else the Date field; nothing for an unparsable message.
std::optional<mime_parser::mail::FixedDateTime> import_date(std::string_view bytes);

// "\"dd-Mon-yyyy HH:MM:SS +hhmm\"" in the date's own offset, English month names whatever the locale.
std::string internaldate_text(const mime_parser::mail::FixedDateTime& date);

asio::awaitable<std::expected<brimlet::mail::storage::Folder, error::IpcError>> ensure_eml_import_target(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id);

struct EmlValidationResult {
  std::string path;
  std::string status;  // "valid", "invalid", "duplicate"
  std::optional<std::string> message_id;
};
asio::awaitable<std::expected<std::vector<EmlValidationResult>, error::IpcError>> validate_eml_files(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::vector<std::string> paths);

asio::awaitable<std::expected<void, error::IpcError>> import_eml_file(db::pool::PoolHandle pool,
                                                                      std::optional<platform::AppHandle> app,
                                                                      std::string account_id, std::string folder_id,
                                                                      std::string path);
// The same with the server connect replaced (tests speak to a scripted server through it).
asio::awaitable<std::expected<void, error::IpcError>> import_eml_file(
    db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id, std::string folder_id,
    std::string path, sync::imap_provider::ConnectEnvironment environment);

}  // namespace brimlet::commands::mail
