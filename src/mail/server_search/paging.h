#pragma once
// Where a search of the backend's mail search service stands between pages: the hits taken so far and the
// position of the next page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/server_search/request.h"

namespace brimlet::mail::server_search::paging {

struct ConsumedHit {
  std::string mailbox_id;
  std::optional<std::string> message_id;  // the local message once the hit resolved
  std::uint32_t uid = 0;                  // 0: the hit carried no UID
};

struct PagingSession {
  SearchRequest request;
  std::vector<std::string> folder_paths;
  std::vector<ConsumedHit> consumed;
  std::vector<std::string> matched_ids;
  std::uint64_t total = 0;
  std::uint64_t total_new = 0;
  std::uint64_t unmapped = 0;
  std::uint32_t position = 0;
  bool exhausted = false;
};

}  // namespace brimlet::mail::server_search::paging
