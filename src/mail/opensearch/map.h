#pragma once
// A server search request in the search service's terms: the words and the filter's texts trimmed, the first
// address chip of each list, the scope's folder paths, the read state as the \Seen flag; no request without a
// criterion or once the position reaches the service's cap.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mail/opensearch/models.h"
#include "mail/search/request.h"

namespace brimlet::mail::opensearch::map {

inline constexpr std::uint32_t kPositionCap = 10000;
inline constexpr std::uint32_t kPageLimit = 200;

std::optional<std::string> non_blank(const std::optional<std::string>& text);
std::optional<std::string> first_chip(const std::optional<std::vector<std::string>>& list);

std::optional<OpenSearchRequest> build_request(const std::optional<std::string>& query,
                                               const mail::search::SearchFilters& filters,
                                               const std::vector<std::string>& folder_paths, std::uint32_t position);

}  // namespace brimlet::mail::opensearch::map
