#pragma once
// The CardDAV write of an edited contact: in its turn of the resource's write order, a PUT under the precondition
// the command's knowledge and the previous push together choose, the returned ETag stamped only while the row is
// unchanged since the edit, and a failure left on the row for the sync's re-push and told to the windows.
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "caldav/client/dav_http.h"
#include "caldav/client/put_precondition.h"
#include "caldav/push_queue.h"
#include "db/pool.h"
#include "platform/app_handle.h"

namespace brimlet::commands::contacts {

struct ContactUpdatePush {
  std::string account_id, contact_id, raw_url, vcard, updated_at;
  caldav::client::IpcPutPre precondition;
};

// `connection` replaces the program's HTTP client (tests).
asio::awaitable<void> push_contact_update(platform::AppHandle app, db::pool::PoolHandle pool, ContactUpdatePush push,
                                          std::optional<caldav::push_queue::PushTicket> ticket,
                                          std::shared_ptr<const caldav::client::DavConnection> connection = nullptr);

void spawn_contact_update_push(platform::AppHandle app, db::pool::PoolHandle pool, ContactUpdatePush push,
                               std::optional<caldav::push_queue::PushTicket> ticket);

}  // namespace brimlet::commands::contacts
