// The start gate and the network-address check as the web UI meets them.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "app/build_info.h"
#include "commands/areas.h"
#include "gate/manager.h"
#include "ip_block/checker.h"

namespace brimlet::commands {

void register_gate(Registry& registry) {
  registry.add_async(
      "evaluate_startup_gate", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        // The evaluation has no error branch here: whatever it decides is turned into JSON and
        // returned as a success.
        auto decision = co_await gate::manager::evaluate(call.state->pool, std::string(app::app_version()));
        co_return gate::models::to_json(decision);
      },
      Needs::state);

  registry.add_async(
      "suppress_gate_notice_today", {optional("key", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // "key" may be left out; the absent value is passed on as it is, and the manager decides
        // what that covers.
        auto done = co_await gate::manager::suppress_notice_today(call.state->pool, args.opt_string("key"));
        if (!done) co_return fail(done.error());
        co_return nlohmann::json(nullptr);
      },
      Needs::state);

  // Registered without Needs::state, as is the reset below: neither handler reads its call
  // context.
  registry.add_async(
      "check_ip_blocked", {optional("bypassBackoff", ArgType::boolean)},
      [](CallContext, Args args) -> asio::awaitable<Outcome> {
        // A missing flag counts as false, so the backoff is bypassed only when the caller asks for
        // it.
        const bool bypass = args.opt_boolean("bypassBackoff").value_or(false);
        auto verdict = co_await ip_block::checker::check(bypass);
        co_return nlohmann::json(std::string(ip_block::models::verdict_name(verdict)));
      });

  // Synchronous because the reset has nothing to await and no failure to report.
  registry.add_sync("reset_ip_block_backoff", {}, [](const CallContext&, const Args&) -> Outcome {
    ip_block::checker::reset_backoff();
    return nlohmann::json(nullptr);
  });
}

}  // namespace brimlet::commands
