#pragma once
// The argument that carries a compose request ("request", or "req" for the draft senders), read before a compose
// command's body runs. A refusal is the dispatcher's text error naming the key, the command and the reason.
#include <asio/awaitable.hpp>

#include <expected>
#include <string_view>

#include "commands/args.h"
#include "commands/records/mail.h"
#include "commands/registry.h"
#include "mail/compose/request.h"

namespace brimlet::commands::compose {

std::expected<brimlet::mail::compose::ComposeRequest, CommandError> compose_request_arg(const CallContext& call,
                                                                               const Args& args,
                                                                               std::string_view key);

// The composed mail under `key` and the "accountId" it is written for: an id that names no account is not found
// before a row of the Outbox or the drafts is written for it.
asio::awaitable<std::expected<brimlet::mail::compose::ComposeRequest, CommandError>> account_compose_request(
    const CallContext& call, const Args& args, std::string_view key);

// The "request" parameter of the compose commands: its keys are declared for the reference, while its type stays
// open because the reader also takes the positional (array) form and checks the keys itself.
inline Param compose_request_param() { return required("request", ArgType::any).with_keys(records::kCompose); }

}  // namespace brimlet::commands::compose
