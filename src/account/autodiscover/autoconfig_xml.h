#pragma once
// Reading an autoconfiguration document (format version 1.1) into discovery settings.
//
// Plain code over bytes, also built into the fuzz configuration: no std::expected here.
#include <optional>
#include <string_view>

#include "account/providers.h"

namespace brimlet::account::autodiscover {

// The first qualifying IMAP and SMTP servers (socket type exactly "SSL" or "STARTTLS", with host and port); none
// without both, on malformed XML, and for any document that carries a DOCTYPE (its entities could reach files or
// the network, or expand without bound).
std::optional<DiscoveredEmailSettings> parse_autoconfig_xml(std::string_view document, std::string_view source);

}  // namespace brimlet::account::autodiscover
