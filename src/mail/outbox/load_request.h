#pragma once
// A stored draft or Outbox message turned back into the compose request it was saved from, so that it can be
// built and sent again without the compose window. The sender identity never comes back (callers supply it);
// attachments without a local file and inline images without stored bytes are left out.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>

#include "db/pool.h"
#include "mail/compose/request.h"

namespace brimlet::mail::outbox {

// Read-only. "error.mail.not_found: id=..." for no row; "error.mail.outbox_failed: load req|load body|load att ..."
// for database errors.
asio::awaitable<std::expected<compose::ComposeRequest, std::string>> load_compose_request(db::pool::PoolHandle pool,
                                                                                         std::string message_id);

}  // namespace brimlet::mail::outbox
