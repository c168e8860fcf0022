// The main account's vacation reply on the mailbox service.
#include <nlohmann/json.hpp>

#include "commands/areas.h"
#include "commands/instant_arg.h"
#include "commands/mailbox_guard.h"
#include "commands/records/mail.h"
#include "logging/log.h"
#include "mail/vacation/service.h"

namespace brimlet::commands {
namespace {

namespace vacation = brimlet::mail::vacation;
constexpr std::string_view kVacationTarget = "brimlet_desktop_lib::commands::vacation";

// Like the other two commands, it requires the account to pass ensure_main before the service is
// contacted. A failure there goes back as the reply.
asio::awaitable<Outcome> get_vacation(CallContext call, Args args) {
  const auto account = args.string("accountId");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kVacationTarget, "[CMD] get_vacation account={}", account);
  auto settings = co_await vacation::service::fetch_vacation(mailbox_settings::service_context(call), account);
  if (!settings) co_return fail(settings.error());
  // The result has two layers: the outer one tells whether the fetch worked, the inner one whether
  // a reply exists. No reply is a success answered with null.
  if (!*settings) co_return nlohmann::ordered_json(nullptr);
  co_return vacation::models::to_reply(**settings);
}

// Checks run from cheapest to dearest: the settings and their two instants, then the account, then
// the service. Bad input therefore never causes a request.
asio::awaitable<Outcome> set_vacation(CallContext call, Args args) {
  auto settings = record_arg<vacation::models::VacationSettings>(call, args, "settings", vacation::models::read_settings);
  if (!settings) co_return std::unexpected(settings.error());
  // The service holds the period as given and the server answers mail by it: a period it cannot read would
  // reply at the wrong time or never.
  auto refused = refuse_optional_instant("since", settings->since, InstantForms::instant_or_date);
  // The second check must not overwrite the first refusal, so with both instants unreadable the
  // error names "since".
  if (!refused) refused = refuse_optional_instant("until", settings->until, InstantForms::instant_or_date);
  if (refused) co_return fail(std::move(*refused));
  const auto account = args.string("accountId");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kVacationTarget, "[CMD] set_vacation account={}", account);
  auto ctx = mailbox_settings::service_context(call);
  // The service has one reply per mailbox: the read decides between creating and replacing it.
  auto current = co_await vacation::service::fetch_vacation(ctx, account);
  // A failed read has to stop here. Taken for an empty mailbox, it would lead to a create where a
  // reply may already exist.
  if (!current) co_return fail(current.error());
  // Declared ahead of the branches so that both share the error check below. The settings are
  // moved in just one branch and must not be used afterwards.
  vacation::service::Result<vacation::models::VacationSettings> stored;
  if (*current) {
    stored = co_await vacation::service::update_vacation(ctx, account, std::move(*settings));
  } else {
    stored = co_await vacation::service::create_vacation(ctx, account, std::move(*settings));
  }
  if (!stored) co_return fail(stored.error());
  // The reply is built from what the service returned, not from the settings that were passed in.
  co_return vacation::models::to_reply(*stored);
}

// Unlike set_vacation, it does not read the current reply first; whether there was one to delete
// is left to the service call.
asio::awaitable<Outcome> delete_vacation(CallContext call, Args args) {
  const auto account = args.string("accountId");
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return fail(main.error());
  logging::info(kVacationTarget, "[CMD] delete_vacation account={}", account);
  auto done = co_await vacation::service::delete_vacation_remote(mailbox_settings::service_context(call), account);
  if (!done) co_return fail(done.error());
  co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

// All three commands share one account parameter. The settings object also declares its keys
// through records::kVacation, which belong with the fields that read_settings takes.
void register_vacation(Registry& registry) {
  const Param account = required("accountId", ArgType::string);
  registry.add_async("get_vacation", {account}, get_vacation, Needs::state);
  registry.add_async("set_vacation", {account, required("settings", ArgType::object).with_keys(records::kVacation)}, set_vacation, Needs::state);
  registry.add_async("delete_vacation", {account}, delete_vacation, Needs::state);
}

}  // namespace brimlet::commands
