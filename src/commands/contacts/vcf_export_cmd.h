#pragma once
// Chosen contacts written to one .vcf file at a path the user picked in a save panel.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::commands::contacts {

// {"exported": n, "skipped": m}
asio::awaitable<std::expected<nlohmann::ordered_json, error::IpcError>> export_contacts_to_vcf(
    db::pool::PoolHandle pool, std::vector<std::string> account_ids, std::vector<std::string> contact_ids,
    std::string file_path);

}  // namespace brimlet::commands::contacts
