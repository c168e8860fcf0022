#pragma once
// The schedule-send service's request addresses: the service origin, "/api/v1/emails", then one suffix. A mail
// id is always written as one percent-encoded path segment, so an id such as "../.." names no other path.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mail/scheduled_send/models.h"

namespace brimlet::mail::scheduled_send::paths {

std::string collection_url(std::string_view base);
std::string one_mail_url(std::string_view base, std::string_view id);
std::string message_file_url(std::string_view base, std::string_view id, std::optional<std::uint64_t> chunk_size);
std::string status_counts_url(std::string_view base);

// The query strings in their fixed key order (not the argument's); an empty text when nothing is given.
std::string list_query(const models::ListParams& params);
std::string search_query(const models::SearchParams& params);
std::string list_url(std::string_view base, const models::ListParams& params);
std::string search_url(std::string_view base, const models::SearchParams& params);

}  // namespace brimlet::mail::scheduled_send::paths
