#pragma once
// The JSON bodies of the Gmail write calls, compact and with their members in a fixed order. A list that is
// optional is left out when empty (Gmail reads a missing list and an empty one alike, but the answer to the user's
// change must not depend on which); the ids of a batch are always written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::gmail::client {

// {"message":{"raw":..,"threadId":..}}: create and update alike; the draft id goes in the path.
std::string draft_request_body(std::string_view raw, const std::optional<std::string>& thread_id);
// {"raw":..,"threadId":..}, `raw` already base64url without padding.
std::string send_request_body(std::string_view raw, const std::optional<std::string>& thread_id);
// {"name":..}: create and rename.
std::string label_request_body(std::string_view name);
std::string modify_request_body(const std::vector<std::string>& add, const std::vector<std::string>& remove);
std::string batch_modify_request_body(const std::vector<std::string>& ids, const std::vector<std::string>& add,
                                      const std::vector<std::string>& remove);
std::string batch_delete_request_body(const std::vector<std::string>& ids);

}  // namespace brimlet::gmail::client
