#pragma once
// Fetching one autoconfiguration document and reading it. Never fails: every problem is logged and answers none,
// so the chain moves on.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "account/autodiscover/http_client.h"
#include "account/providers.h"

namespace brimlet::account::autodiscover {

// `email`, when given, is sent as the "emailaddress" query parameter. Third-party services get none: the domain in
// their path is all they need, and the whole address is the user's to give away.
asio::awaitable<std::optional<DiscoveredEmailSettings>> fetch_autoconfig(DiscoveryHttpClient client, std::string url,
                                                                         std::optional<std::string> email,
                                                                         std::string source);

// The URL with "emailaddress=<address, percent-encoded>" added to its query.
std::string with_email_query(std::string_view url, std::string_view email);

// Invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace brimlet::account::autodiscover
