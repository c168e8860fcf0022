#pragma once
// Server work the contact commands leave behind them: a coalesced Google push per account, the CardDAV delete of
// a removed contact, and the event that tells the windows a background push failed after the command answered.
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <memory>

#include "caldav/client/dav_http.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::contacts {

// 412 when the message holds "412 Precondition Failed", else 0.
int sync_failed_status(std::string_view message);
void emit_contact_sync_failed(const platform::AppHandle& app, std::string_view contact_id, std::string_view op,
                              std::string_view message);

void spawn_contacts_gmail_push(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id);

// The delete task itself; `connection` replaces the program's HTTP client (tests).
asio::awaitable<void> carddav_delete(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
                                     std::string contact_id, std::string raw_url, std::optional<std::string> etag,
                                     std::shared_ptr<const caldav::client::DavConnection> connection = nullptr);

void spawn_carddav_delete(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
                          std::string contact_id, std::string raw_url, std::optional<std::string> etag);

}  // namespace brimlet::commands::contacts
