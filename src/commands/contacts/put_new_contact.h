#pragma once
// The CardDAV create of one new contact: in its turn of the resource's write order, a PUT that must not replace
// anything ("If-None-Match: *"), the returned ETag stamped only while the row is unchanged since the insert, and
// a failure left on the row for the sync's re-push and told to the windows.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_http.h"
#include "caldav/push_queue.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::contacts {

struct NewContactPush {
  std::string contact_id, resource_url, vcard, updated_at;
  std::string account_id{};  // whose contacts the page lists again when the row takes another client's card
};

asio::awaitable<void> put_new_contact(platform::AppHandle app, db::pool::PoolHandle pool,
                                      caldav::client::DavCredentials credentials, std::string tag, NewContactPush push,
                                      std::optional<caldav::push_queue::PushTicket> ticket,
                                      std::shared_ptr<const caldav::client::DavConnection> connection = nullptr);

}  // namespace brimlet::commands::contacts
