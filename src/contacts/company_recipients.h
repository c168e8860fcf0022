#pragma once
// The company directory of the backend's mailbox service, searched by part of a name or address: a query of
// fewer than two characters asks nothing; the answer's entries without a usable address are left out.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/ipc_error.h"
#include "mail/mailbox_api/request.h"

namespace brimlet::contacts::company_recipients {

struct CompanyRecipient {
  std::string email;                // trimmed, never empty
  std::optional<std::string> name;  // trimmed, never empty
  friend bool operator==(const CompanyRecipient&, const CompanyRecipient&) = default;
};

// An empty or blank body is an empty list; anything but an array is the server's fault.
std::expected<std::vector<CompanyRecipient>, error::IpcError> parse_company_recipients(std::string_view body);

asio::awaitable<std::expected<std::vector<CompanyRecipient>, error::IpcError>> fetch_company_recipients(
    mail::mailbox_api::Context ctx, std::string account_id, std::string query, std::uint32_t limit);

}  // namespace brimlet::contacts::company_recipients
