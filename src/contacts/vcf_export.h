#pragma once
// Chosen contacts as one .vcf text: a contact keeps the vCard it last exchanged with its CardDAV server, every
// other is written from its current detail. The ids travel as one bound JSON array, so any number of them works.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "db/pool.h"

namespace brimlet::contacts::vcf_export {

struct Collected {
  std::vector<std::string> cards;
  std::uint64_t requested = 0;  // distinct ids
};

// Fails with "error.database.query_failed: export <database text>".
asio::awaitable<std::expected<Collected, std::string>> collect_contacts_vcards(db::pool::PoolHandle pool,
                                                                               std::vector<std::string> account_ids,
                                                                               std::vector<std::string> contact_ids);

// The cards joined by CR LF with one after the last; empty when there is none.
std::string join_cards(const std::vector<std::string>& cards);

}  // namespace brimlet::contacts::vcf_export
