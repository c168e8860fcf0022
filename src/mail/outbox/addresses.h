#pragma once
// Addresses of Outbox rows: the sender identity a request names, and address lists kept as JSON text.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/compose/request.h"

namespace brimlet::mail::outbox {

// None when the request names no sender (the account's own address is used); its `from` when the address is
// not blank; "error.mail.compose_failed: from 이메일이 비어 있음" when it is.
std::expected<std::optional<compose::AddrEntry>, std::string> effective_from(const compose::ComposeRequest& request);

// The list kept in an address column; empty when the text is absent or unreadable.
std::vector<compose::AddrEntry> parse_addr_json(const std::optional<std::string>& text);

}  // namespace brimlet::mail::outbox
