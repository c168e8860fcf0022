#pragma once
// Search-service hits tied to local messages: each hit's mailbox to a local server folder (INBOX in any letter
// case), its UID to the folder's stored membership, and the UIDs still to fetch per folder.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "mail/opensearch/models.h"

namespace brimlet::mail::opensearch::resolve {

struct FolderFetch {
  std::string folder_id;
  std::string full_path;
  std::vector<std::uint32_t> uids;  // ascending, each once
  bool operator==(const FolderFetch&) const = default;
};

struct ResolvedHits {
  std::vector<FolderFetch> to_fetch;  // by folder id
  std::vector<std::string> matched_ids;  // sorted, each once
  std::map<std::pair<std::string, std::uint32_t>, std::string> by_pair;  // (mailbox, UID) -> message id
  std::uint64_t already_local = 0;
  std::uint64_t unmapped = 0;
};

using Pair = std::pair<std::string, std::uint32_t>;  // mailbox id, UID (0: none)

asio::awaitable<std::expected<ResolvedHits, std::string>> resolve_pairs(db::pool::PoolHandle pool,
                                                                        std::string account_id,
                                                                        std::vector<Pair> pairs);
asio::awaitable<std::expected<ResolvedHits, std::string>> resolve_hits(db::pool::PoolHandle pool,
                                                                       std::string account_id,
                                                                       const std::vector<OpenSearchHit>& hits);

}  // namespace brimlet::mail::opensearch::resolve
