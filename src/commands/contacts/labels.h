#pragma once
// The Google contact labels: listed from the cache, created, renamed and deleted on the server first, and a
// contact's membership written group by group before its category text follows. Other accounts have no labels.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "commands/contacts/create.h"
#include "commands/registry.h"
#include "error/ipc_error.h"

namespace brimlet::commands::contacts {

asio::awaitable<std::expected<void, error::IpcError>> ensure_label_write_supported(db::pool::PoolHandle pool,
                                                                                   std::string account_id);
asio::awaitable<std::expected<void, error::IpcError>> set_contact_labels(ContactServices s, std::string account_id,
                                                                         std::string contact_id,
                                                                         std::vector<std::string> label_ids);

void register_contact_labels(Registry& registry);

}  // namespace brimlet::commands::contacts
