#pragma once
// The wire records of the backend's mail search service: the request body and the answer with its hits.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mail::opensearch {

struct OpenSearchFilter {
  std::optional<std::string> keyword;
  std::optional<std::string> subject;
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::optional<std::vector<std::string>> folder_ids;
  std::optional<std::string> since;
  std::optional<std::string> until;
  std::optional<std::vector<std::string>> flags;
  std::optional<std::vector<std::string>> not_flags;
  bool operator==(const OpenSearchFilter&) const = default;
};

struct OpenSearchRequest {
  OpenSearchFilter filter;
  std::string sort = "receivedAt:desc";
  std::uint32_t position = 0;
  std::uint32_t limit = 0;
  bool operator==(const OpenSearchRequest&) const = default;
};

struct OpenSearchAddress {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

struct OpenSearchHit {
  std::string mailbox_id;
  std::uint32_t uid = 0;  // 0: the hit carried no UID
  std::optional<OpenSearchAddress> from;
  std::optional<std::vector<OpenSearchAddress>> to;
  std::optional<std::string> email_id;
  std::optional<std::string> received_at;
  std::optional<std::string> message_id;
  std::optional<std::string> subject;
  std::optional<std::string> preview;
  double score = 0;
};

struct OpenSearchResponse {
  std::uint64_t total = 0;
  std::vector<OpenSearchHit> hits;
};

// Members in their fixed order, absent ones left out.
void to_json(nlohmann::ordered_json& out, const OpenSearchFilter& filter);
void to_json(nlohmann::ordered_json& out, const OpenSearchRequest& request);
std::string request_body_text(const OpenSearchRequest& request);

// The answer; a member written twice, a hit without "mailboxId" or a member of the wrong type is a decoding error.
std::expected<OpenSearchResponse, std::string> parse_response(std::string_view body);

}  // namespace brimlet::mail::opensearch
