#pragma once
// A new personal contact: stored dirty at once and answered with its id; the server write follows in the
// background (a CardDAV PUT in the resource's write order, or the account's Google push).
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "commands/contacts/requests.h"
#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::commands::contacts {

struct ContactServices {
  db::pool::PoolHandle pool;
  platform::AppHandle app;
};

asio::awaitable<std::expected<std::string, error::IpcError>> create_contact(ContactServices s, std::string account_id,
                                                                          CreateContactRequest request);

// "/" between a collection and a resource name exactly once.
std::string collection_resource_path(std::string_view collection_url, std::string_view uid);

}  // namespace brimlet::commands::contacts
