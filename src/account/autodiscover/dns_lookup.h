#pragma once
// SRV and MX lookups of server discovery, over a stub resolver (c-ares) with one attempt per lookup. None of them
// fails: every problem answers none. A lookup whose awaiting step is dropped stops its query.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "account/autodiscover/endpoints.h"
#include "account/providers.h"

namespace brimlet::account::autodiscover {

asio::awaitable<std::optional<std::pair<std::string, std::uint16_t>>> lookup_srv(DiscoveryEndpoints endpoints,
                                                                                std::string service,
                                                                                std::string domain);
// The context path of a DAV service's TXT record at the same name as its SRV record (RFC 6764).
asio::awaitable<std::optional<std::string>> lookup_txt_path(DiscoveryEndpoints endpoints, std::string service,
                                                            std::string domain);
asio::awaitable<std::optional<DiscoveredEmailSettings>> discover_via_srv(DiscoveryEndpoints endpoints,
                                                                         std::string domain);
asio::awaitable<std::optional<std::string>> lookup_mx_domain(DiscoveryEndpoints endpoints, std::string domain);

}  // namespace brimlet::account::autodiscover
