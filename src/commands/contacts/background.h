#pragma once
// Server work the contact commands leave behind them: a coalesced Google push per account, the CardDAV delete of
// a removed contact, and the event that tells the windows a background push failed after the command answered.
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include <memory>

#include "caldav/client/dav_http.h"
#include "caldav/errors.h"
#include "caldav/push_queue.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::contacts {

// "db:contact_sync_failed" with the failure's text and its "status": 412, a refusal for good's, else 0.
void emit_contact_sync_failed(const platform::AppHandle& app, std::string_view contact_id, std::string_view op,
                              const caldav::errors::DavFailure& failure);

void spawn_contacts_gmail_push(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id);

// The delete task itself; `connection` replaces the program's HTTP client (tests). With `ticket`, the delete takes
// its turn after the card's pushes queued before it, and goes over the version the last of them wrote.
asio::awaitable<void> carddav_delete(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
                                     std::string contact_id, std::string raw_url, std::optional<std::string> etag,
                                     std::shared_ptr<const caldav::client::DavConnection> connection = nullptr,
                                     std::optional<caldav::push_queue::PushTicket> ticket = std::nullopt);

void spawn_carddav_delete(platform::AppHandle app, db::pool::PoolHandle pool, std::string account_id,
                          std::string contact_id, std::string raw_url, std::optional<std::string> etag,
                          std::optional<caldav::push_queue::PushTicket> ticket = std::nullopt);

}  // namespace brimlet::commands::contacts
