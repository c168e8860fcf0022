#pragma once
// Managed attachments of a CalDAV event: a local file added to the event's resource, or one of its attachments
// removed, by the server itself. The server is written first, inside the command, and the representation it
// answers replaces the stored resource text and attachment rows unless the event was edited meanwhile.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "commands/calendar/event_checks.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::calendar {

// By the file name's extension, letter case ignored; "application/octet-stream" when unknown.
std::string guess_mime_from_path(std::string_view path);

asio::awaitable<Checked<void>> apply_attachment_response(db::pool::PoolHandle pool, std::string event_id,
                                                         std::string body, std::optional<std::string> etag,
                                                         std::string base_url, std::string guard_updated_at);

asio::awaitable<Checked<void>> add_event_attachment(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                    std::string account_id, std::string event_id, std::string file_path);
asio::awaitable<Checked<void>> remove_event_attachment(db::pool::PoolHandle pool,
                                                       std::optional<platform::AppHandle> app, std::string account_id,
                                                       std::string event_id, std::string managed_id);

}  // namespace brimlet::commands::calendar
