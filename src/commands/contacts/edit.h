#pragma once
// Editing and deleting one personal contact: the local copy written first and announced, the answer given at
// once, and the server round trip left to background work (a CardDAV PUT or DELETE, or the Google push). A
// CardDAV edit may also move the contact into another book of its account.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "commands/contacts/create.h"
#include "commands/contacts/requests.h"
#include "error/ipc_error.h"

namespace brimlet::commands::contacts {

asio::awaitable<std::expected<void, error::IpcError>> update_contact(ContactServices s, std::string account_id,
                                                                     std::string contact_id,
                                                                     UpdateContactRequest request);
asio::awaitable<std::expected<void, error::IpcError>> delete_contact(ContactServices s, std::string account_id,
                                                                     std::string contact_id);

}  // namespace brimlet::commands::contacts
