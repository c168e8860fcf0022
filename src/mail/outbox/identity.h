#pragma once
// Who a message is sent as: the mailbox and name of the From header, and the Reply-To the user set for the
// account. Used by send processing, the draft pushes and the backend send commands alike.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "mail/compose/request.h"

namespace brimlet::mail::outbox {

struct FromIdentity {
  std::string address;
  std::string name;  // empty when there is none
};

// Without a chosen identity: the account's address and its sender-name setting, else its display name. With one:
// its address as written and its own name (the setting is not consulted); a blank address is
// "error.mail.compose_failed: from 이메일이 비어 있음".
asio::awaitable<std::expected<FromIdentity, std::string>> resolve_from_identity(
    std::string account_email, std::optional<std::string> account_display_name, db::pool::PoolHandle pool,
    std::string account_id, const compose::ComposeRequest& request);

// The account's "replyTo" setting when it is a non-blank string; never fails (lookup failures are logged).
asio::awaitable<std::optional<std::string>> load_reply_to_setting(db::pool::PoolHandle pool, std::string account_id);

}  // namespace brimlet::mail::outbox
