#pragma once
// The Gmail client's send-as listing, reached through this seam: the Gmail synchronisation installs it at start
// (sync/gmail_provider). A process that has not (a unit run) is answered that the service is not available, so no
// refresh ever stores an invented list.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "gmail/error.h"
#include "mail/send_as/models.h"

namespace brimlet::mail::send_as::gmail_listing {

using Listing = std::function<asio::awaitable<std::expected<std::vector<GmailSendAsEntry>, gmail::GmailError>>(
    db::pool::PoolHandle pool, std::string account_id)>;

// An empty function puts the honest default back.
void install(Listing listing);

asio::awaitable<std::expected<std::vector<GmailSendAsEntry>, gmail::GmailError>> list_send_as_with_retry(
    db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::mail::send_as::gmail_listing
