/*
 * Turns the raw argument into a compose request in two stages: compose_request_arg checks the JSON
 * without touching the database, and account_compose_request adds the lookup of the account.
 */
#include "commands/compose/request_arg.h"

#include "account/sync_profile.h"
#include "app/app_state.h"

namespace brimlet::commands::compose {

std::expected<brimlet::mail::compose::ComposeRequest, CommandError> compose_request_arg(const CallContext& call,
                                                                               const Args& args,
                                                                               std::string_view key) {
  const auto& value = args.value(key);
  if (value.is_null()) return std::unexpected(invalid_arg(args.command(), key, "missing value"));
  // The parsed frame keeps only the last of a repeated key; the frame reader noted every repeat by its path.
  const std::string prefix = "/" + std::string(key) + "/";
  // The slash at the end of the prefix limits this to fields inside the argument: for "request", a
  // repeat at "/request/subject" is refused as "duplicate field `subject`", while "/requestId"
  // does not match. The first match is the one reported.
  for (const auto& path : call.repeated_args)
    if (path.starts_with(prefix))
      return std::unexpected(
          invalid_arg(args.command(), key, "duplicate field `" + path.substr(path.rfind('/') + 1) + "`"));
  auto request = brimlet::mail::compose::read_compose_request(value);
  if (!request) return std::unexpected(invalid_arg(args.command(), key, request.error()));
  return std::move(*request);
}

// Takes references, so the caller must keep call, args and key alive until it finishes, as the
// handlers do by awaiting it directly.
asio::awaitable<std::expected<brimlet::mail::compose::ComposeRequest, CommandError>> account_compose_request(
    const CallContext& call, const Args& args, std::string_view key) {
  auto request = compose_request_arg(call, args, key);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto account = co_await account::manager::ensure_account_exists(call.state->pool, args.string("accountId"));
  if (!account) co_return fail(account.error());
  co_return std::move(*request);
}

}  // namespace brimlet::commands::compose
