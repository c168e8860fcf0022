#pragma once
// The argument that carries a compose request ("request", or "req" for the draft senders), read before a compose
// command's body runs. A refusal is the dispatcher's text error naming the key, the command and the reason.
#include <expected>
#include <string_view>

#include "commands/args.h"
#include "commands/registry.h"
#include "mail/compose/request.h"

namespace brimlet::commands::compose {

std::expected<brimlet::mail::compose::ComposeRequest, CommandError> compose_request_arg(const CallContext& call,
                                                                               const Args& args,
                                                                               std::string_view key);

}  // namespace brimlet::commands::compose
