#pragma once
// What the mailbox-settings commands share: the main-account gate before anything is logged or sent, the service
// context, and the strict reading of a record argument (a key written twice anywhere inside it refuses the call).
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "account/main_resolver.h"
#include "app/app_state.h"
#include "commands/registry.h"
#include "mail/mailbox_api/request.h"

namespace brimlet::commands::mailbox_settings {

inline brimlet::mail::mailbox_api::Context service_context(const CallContext& call) {
  return brimlet::mail::mailbox_api::program_context(call.state->pool, call.app);
}

// `read` turns the argument's value into its record or the reason it cannot.
template <typename Reader>
auto record_arg(const CallContext& call, const Args& args, std::string_view key, Reader read)
    -> std::expected<typename std::invoke_result_t<Reader, const nlohmann::json&>::value_type, CommandError> {
  const std::string prefix = "/" + std::string(key) + "/";
  for (const auto& path : call.repeated_args)
    if (path.starts_with(prefix))
      return std::unexpected(
          invalid_arg(args.command(), key, "duplicate field `" + path.substr(path.rfind('/') + 1) + "`"));
  auto record = read(args.value(key));
  if (!record) return std::unexpected(invalid_arg(args.command(), key, record.error()));
  return std::move(*record);
}

}  // namespace brimlet::commands::mailbox_settings
