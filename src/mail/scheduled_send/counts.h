#pragma once
// The status counts' reading of the envelope's free data member.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <utility>

#include "mail/scheduled_send/service.h"

namespace brimlet::mail::scheduled_send::service {

// Six counts (a member that is not a whole 64-bit integer counts 0) and the tag the data carries, if any; from
// the counts themselves or from a wrapper {"etag", "data": counts}. Never fails.
std::pair<StatusCounts, std::optional<std::string>> parse_status_counts_response(const nlohmann::json& value);
nlohmann::ordered_json status_counts_json(const StatusCountsResult& result);

}  // namespace brimlet::mail::scheduled_send::service
