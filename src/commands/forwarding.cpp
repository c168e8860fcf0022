// The main account's mail forwarding on the mailbox service.
#include <nlohmann/json.hpp>

#include "commands/areas.h"
#include "commands/mailbox_guard.h"
#include "commands/records/mail.h"
#include "logging/log.h"
#include "mail/forwarding/remote.h"

namespace brimlet::commands {
namespace {

namespace forwarding = brimlet::mail::forwarding;
constexpr std::string_view kForwardingTarget = "brimlet_desktop_lib::commands::forwarding";

// Folds three cases into one reply: a failed call becomes the error, a success without settings
// becomes JSON null, and a success with settings becomes their reply form. The double dereference
// goes through the result first and the optional second, so both checks must come before it.
Outcome settings_or_null(const forwarding::service::Result<std::optional<forwarding::models::ForwardingSettings>>& r) {
  if (!r) return fail(r.error());
  if (!*r) return nlohmann::ordered_json(nullptr);
  return forwarding::models::to_reply(**r);
}

asio::awaitable<Outcome> get_forwarding(CallContext call, Args args) {
  const auto account = args.string("accountId");
  // The local variable `account` does not get in the way of the namespace here, since name lookup
  // before "::" ignores variables. Any account that is not the main one leaves on the next line,
  // before the log entry and the remote call.
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kForwardingTarget, "[CMD] get_forwarding account={}", account);
  auto record = co_await forwarding::service::fetch_forwarding_parsed(mailbox_settings::service_context(call), account);
  co_return settings_or_null(record);
}

asio::awaitable<Outcome> set_forwarding(CallContext call, Args args) {
  // The settings are read before the account is looked up, so a malformed record is refused
  // without touching the pool or the service.
  auto settings = record_arg<forwarding::models::ForwardingSettings>(call, args, "settings", forwarding::models::read_settings);
  if (!settings) co_return std::unexpected(settings.error());
  const auto account = args.string("accountId");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kForwardingTarget, "[CMD] set_forwarding account={}", account);
  auto stored = co_await forwarding::service::set_forwarding_remote(mailbox_settings::service_context(call), account,
                                                                    std::move(*settings));
  // Answers with what the remote call returned, not with the settings the caller sent.
  co_return settings_or_null(stored);
}

}  // namespace

void register_forwarding(Registry& registry) {
  const Param account = required("accountId", ArgType::string);
  registry.add_async("get_forwarding", {account}, get_forwarding, Needs::state);
  registry.add_async("set_forwarding", {account, required("settings", ArgType::object).with_keys(records::kForwarding)}, set_forwarding, Needs::state);
}

}  // namespace brimlet::commands
