#include "mail/opensearch/map.h"

#include <algorithm>

namespace brimlet::mail::opensearch::map {

std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string trimmed = mail::search::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> first_chip(const std::optional<std::vector<std::string>>& list) {
  auto kept = mail::search::SearchFilters::non_blank(list);
  if (!kept || kept->empty()) return std::nullopt;
  return kept->front();
}

std::optional<OpenSearchRequest> build_request(const std::optional<std::string>& query,
                                               const mail::search::SearchFilters& filters,
                                               const std::vector<std::string>& folder_paths, std::uint32_t position) {
  OpenSearchFilter f;
  f.keyword = non_blank(query);
  f.subject = non_blank(filters.subject);
  f.from = first_chip(filters.from);
  f.to = first_chip(filters.to);
  if (!folder_paths.empty()) f.folder_ids = folder_paths;
  f.since = non_blank(filters.date_after);
  f.until = non_blank(filters.date_before);
  if (filters.read_status == mail::search::ReadStatus::read) f.flags = std::vector<std::string>{"\\Seen"};
  if (filters.read_status == mail::search::ReadStatus::unread) f.not_flags = std::vector<std::string>{"\\Seen"};
  if (!f.keyword && !f.subject && !f.from && !f.to && !f.since && !f.until && !f.flags && !f.not_flags) {
    return std::nullopt;
  }
  if (position >= kPositionCap) return std::nullopt;
  OpenSearchRequest out;
  out.filter = std::move(f);
  out.position = position;
  out.limit = std::min(kPageLimit, kPositionCap - position);
  return out;
}

}  // namespace brimlet::mail::opensearch::map
