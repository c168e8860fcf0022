#pragma once
// The backend's base addresses. Built-in constants, each overridden at start by an environment variable
// (BRIMLET_ZEPH_API_URL, BRIMLET_ZEPH_MAILBOX_URL) so that tests reach the fake backend.
#include <string>
#include <string_view>

namespace brimlet::platform::http {

struct BackendEndpoints {
  std::string api_base;      // the main REST base; its path ends in "/v1"
  std::string mailbox_base;  // the mailbox service
};

inline constexpr std::string_view kDefaultApiBase = "https://api.zeph.works/v1";
inline constexpr std::string_view kDefaultMailboxBase = "https://mailbox.zeph.works";

BackendEndpoints endpoints_from_environment();
// Read once, at the first call (the program calls it at start).
const BackendEndpoints& backend_endpoints();

// The schedule-send service's origin (no trailing slash); BRIMLET_ZEPH_SCHEDULE_SEND_URL overrides it. Read once.
inline constexpr std::string_view kDefaultScheduleSendBase = "https://schedule.zeph.works";
const std::string& schedule_send_base();

// The GraphQL address: the API base without its trailing "/v1" (every one), then "/graphql".
std::string graphql_url(std::string_view api_base);

}  // namespace brimlet::platform::http
