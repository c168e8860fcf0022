// Commands of the application shell itself: greeting, build information and the quit handshake.
#include "app/app_state.h"
#include "app/build_info.h"
#include "app_exit/compose_flush.h"
#include "app_exit/exit_gate.h"
#include "app_exit/prepare.h"
#include "app_exit/quit_handshake.h"
#include "commands/areas.h"
#include "relaunch/relaunch.h"

namespace brimlet::commands {
namespace {

nlohmann::ordered_json build_info() {
  // Members in this order. Both encryption members describe the build, not the database on disk.
  return nlohmann::ordered_json{
      {"env_name", "prod"},
      {"app_name", "Brimlet"},
      {"version", app::app_version()},
      {"git_hash", app::git_hash()},
      {"build_timestamp", app::build_timestamp()},
      {"build_profile", "release"},
      {"db_encryption_enabled", true},
      {"features", {{"verbose_logging", false}, {"strict_ssl", true}, {"db_encryption", true}}}};
}

}  // namespace

void register_app_shell(Registry& registry) {
  registry.add_sync("greet", {required("name", ArgType::string)}, [](const CallContext&, const Args& args) -> Outcome {
    return nlohmann::json("Hello, " + args.string("name") + "! Welcome to Brimlet.");
  });

  registry.add_sync("get_build_info", {}, [](const CallContext&, const Args&) -> Outcome { return build_info(); });
  registry.add_sync("get_web_app_url", {}, [](const CallContext&, const Args&) -> Outcome {
    return nlohmann::json(std::string(app::web_app_url()));
  });

  registry.add_sync("ack_exit_requested", {required("seq", ArgType::unsigned_integer)},
                    [](const CallContext&, const Args& args) -> Outcome {
                      app_exit::ack_exit_requested(args.unsigned_integer("seq"));
                      return nlohmann::json(nullptr);
                    });
  registry.add_sync("report_compose_dirty", {required("dirty", ArgType::boolean)},
                    [](const CallContext& call, const Args& args) -> Outcome {
                      app_exit::report_compose_dirty(call.window, args.boolean("dirty"));
                      return nlohmann::json(nullptr);
                    });
  registry.add_sync("ack_compose_flush",
                    {required("seq", ArgType::unsigned_integer), required("ok", ArgType::boolean),
                     required("reason", ArgType::string)},
                    [](const CallContext& call, const Args& args) -> Outcome {
                      app_exit::ack_compose_flush(call.window, args.unsigned_integer("seq"), args.boolean("ok"),
                                                  args.string("reason"));
                      return nlohmann::json(nullptr);
                    });
  registry.add_async(
      "prepare_app_exit", {},
      [](CallContext call, Args) -> asio::awaitable<Outcome> {
        auto prepared = co_await app_exit::prepare_app_exit(call.app, call.state->pool);
        if (!prepared) co_return fail(prepared.error());
        co_return nlohmann::ordered_json{{"unsaved_compose", prepared->unsaved_compose}, {"sending", prepared->sending}};
      },
      Needs::state);
  registry.add_async("exit_app_approved", {}, [](CallContext call, Args) -> asio::awaitable<Outcome> {
    // The exit closes the socket: the caller hears back before it is asked for.
    Responder respond = call.respond;
    std::function<void()> answer = [respond] { respond(nlohmann::json(nullptr)); };
    co_await app_exit::exit_app_approved(call.app, std::move(answer));
    co_return nlohmann::json(nullptr);
  });
  registry.add_async("relaunch_app", {}, [](CallContext call, Args) -> asio::awaitable<Outcome> {
    // As above: answered ahead of the exit, which waits only for answers already given.
    Responder respond = call.respond;
    std::function<void()> answer = [respond] { respond(nlohmann::json(nullptr)); };
    co_await relaunch::relaunch_app(call.app, std::move(answer));
    co_return nlohmann::json(nullptr);
  });
}

}  // namespace brimlet::commands
