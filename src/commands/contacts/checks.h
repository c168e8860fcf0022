#pragma once
// The checks the contact commands share: whether an edited field list differs in substance from the stored one,
// and whether a named address book or contact belongs to the named account.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "contacts/fields.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::commands::contacts {

bool contact_fields_changed(const std::vector<brimlet::contacts::fields::ContactFieldInput>& current,
                            const std::vector<brimlet::contacts::fields::ContactFieldInput>& requested);

asio::awaitable<std::expected<void, error::IpcError>> ensure_address_book_owned_by(db::pool::PoolHandle pool,
                                                                                    std::string address_book_id,
                                                                                    std::string account_id);

// A contact that does not exist passes: the steps after the check meet the missing row themselves.
asio::awaitable<std::expected<void, error::IpcError>> ensure_contact_owned_by(db::pool::PoolHandle pool,
                                                                               std::string contact_id,
                                                                               std::string account_id);

}  // namespace brimlet::commands::contacts
