// The app password of an account with its own backend identity.
#include <nlohmann/json.hpp>

#include "commands/areas.h"
#include "commands/mailbox_guard.h"
#include "logging/log.h"
#include "mail/app_password/service.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kAppPasswordTarget = "brimlet_desktop_lib::commands::app_password";

asio::awaitable<Outcome> set_app_password(CallContext call, Args args) {
  const auto account = args.string("accountId");
  logging::info(kAppPasswordTarget, "[CMD] set_app_password account={}", account);
  auto done = co_await brimlet::mail::app_password::service::change_app_password(mailbox_settings::service_context(call),
                                                                       account, args.string("newPassword"));
  if (!done) co_return fail(done.error());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

void register_app_password(Registry& registry) {
  registry.add_async("set_app_password",
                     {required("accountId", ArgType::string), required("newPassword", ArgType::string)},
                     set_app_password, Needs::state);
}

}  // namespace brimlet::commands
