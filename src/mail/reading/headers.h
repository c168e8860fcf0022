#pragma once
// A message's full header block as the server holds it, fetched on demand and never stored.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "sync/sync_error.h"

namespace brimlet::mail::reading {

struct MailHeader {
  std::string name;
  std::string value;
  bool operator==(const MailHeader&) const = default;
};

// Header (name, value) pairs in message order: lossy UTF-8, lines split at LF with one trailing CR dropped, the
// block ends at the first empty line, folded lines join their header with one blank (none while the value is
// still empty; dropped before the first header), a line without ":" is a name with an empty value. Values are
// left encoded.
std::vector<MailHeader> parse_raw_headers(std::string_view bytes);

// The header bytes of the message with that UID, on a session of the account's mutation permits with the folder
// selected and its generation checked; protocol "error.mail.not_found" when no header block comes back.
asio::awaitable<std::expected<std::string, sync::provider::SyncError>> fetch_message_headers_raw(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::uint32_t uid);

}  // namespace brimlet::mail::reading
