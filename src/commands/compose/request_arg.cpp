#include "commands/compose/request_arg.h"

namespace brimlet::commands::compose {

std::expected<brimlet::mail::compose::ComposeRequest, CommandError> compose_request_arg(const CallContext& call,
                                                                               const Args& args,
                                                                               std::string_view key) {
  const auto& value = args.value(key);
  if (value.is_null()) return std::unexpected(invalid_arg(args.command(), key, "missing value"));
  // The parsed frame keeps only the last of a repeated key; the frame reader noted every repeat by its path.
  const std::string prefix = "/" + std::string(key) + "/";
  for (const auto& path : call.repeated_args)
    if (path.starts_with(prefix))
      return std::unexpected(
          invalid_arg(args.command(), key, "duplicate field `" + path.substr(path.rfind('/') + 1) + "`"));
  auto request = brimlet::mail::compose::read_compose_request(value);
  if (!request) return std::unexpected(invalid_arg(args.command(), key, request.error()));
  return std::move(*request);
}

}  // namespace brimlet::commands::compose
