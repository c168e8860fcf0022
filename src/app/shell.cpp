#include "app/shell.h"

#include <asio.hpp>
#include <chrono>
#include <mutex>

#include "app/app_state.h"
#include "app/dialog_open.h"
#include "app/dialog_save.h"
#include "app_exit/exit_deadline.h"
#include "app_exit/exit_gate.h"
#include "commands/areas.h"
#include "commands/dispatcher.h"
#include "commands/eml_viewer/eml_viewer_window.h"
#include "commands/mail/compose_window.h"
#include "commands/mail/print_window.h"
#include "logging/log.h"
#include "manifest/context.h"
#include "platform/assets/asset_handler.h"
#include "platform/ipc_protocol.h"
#include "platform/plugins/builtin.h"
#include "platform/plugins/router.h"
#include "platform/updater/commands.h"
#include "platform/ipc_server.h"
#include "platform/uri_schemes/registry.h"
#include "rt/task.h"
#include "startup_input/gate.h"

namespace brimlet::app {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib";

// The placed state, shared with the window openers that outside inputs reach (they may outlive the shell).
struct StateCell {
  std::mutex mutex;
  std::shared_ptr<const AppState> state;

  desktop::WindowHost host(const platform::AppHandle& app) {
    std::lock_guard lock(mutex);
    return desktop::WindowHost{app, state ? state->pool : nullptr};
  }
};

asio::awaitable<std::expected<void, error::IpcError>> open_compose_for_input(desktop::WindowHost host,
                                                                         startup_input::OpenComposeArgs args) {
  commands::mail::ComposeRequest request;
  request.mode = std::move(args.mode);
  request.with_default_signature = args.with_default_signature;
  request.prefill_to = std::move(args.prefill_to);
  request.prefill_cc = std::move(args.prefill_cc);
  request.prefill_bcc = std::move(args.prefill_bcc);
  request.prefill_subject = std::move(args.prefill_subject);
  request.prefill_body = std::move(args.prefill_body);
  auto opened = co_await commands::mail::open_compose_window(std::move(host), std::move(request));
  co_return opened;
}

// Links and files the desktop hands over open their windows through the same openers as the commands. The seams
// are not coroutines themselves: what a task needs is copied into it before the seam returns.
void install_input_windows(const std::shared_ptr<StateCell>& cell) {
  auto& seams = startup_input::seams();
  seams.open_compose_window = [cell](platform::AppHandle app, startup_input::OpenComposeArgs args) {
    return open_compose_for_input(cell->host(app), std::move(args));
  };
  seams.open_eml_viewer_window = [cell](platform::AppHandle app, std::string path) {
    return commands::eml_viewer::open_eml_viewer_window(cell->host(app), std::move(path));
  };
}

// The process's context: start-up builds it on its own thread before the shell; a shell made without that (tests
// that embed it) builds the same one here.
const manifest::AppContext& process_context() {
  if (!manifest::has_context())
    manifest::install_context(manifest::build_context(manifest::AssetProvider(manifest::program_assets())));
  return manifest::context();
}

// Every page load of the application's origin goes through the asset handler; the window keeps what answered.
void serve_pages_from(const platform::AppHandle& app, const manifest::AppContext& context) {
  app.set_page_server(
      [&context](std::string_view url) -> std::optional<platform::AppHandle::ServedPage> {
        auto served = platform::assets::serve(context.assets, context.config.policy, url);
        if (!served) return std::nullopt;
        return platform::AppHandle::ServedPage{std::move(served->entry), std::move(served->policy)};
      },
      platform::assets::is_application_content);
  app.set_default_window_icon(context.default_window_icon);
}

}  // namespace

struct Shell::Impl {
  explicit Impl(asio::io_context& io_context)
      : io(io_context),
        app(platform::AppHandle::create()),
        registry(make_registry()),
        dispatcher(registry, commands::Dispatcher::Context{app, io_context.get_executor(), [this] { return state(); }}),
        context(process_context()),
        plugins(context.grants, app, io_context.get_executor()) {
    serve_pages_from(app, context);
    platform::plugins::add_builtin_handlers(plugins, context, app);
    platform::updater::add_updater_handlers(plugins, context);
    add_dialog_open_handler(plugins);
    add_dialog_save_handler(plugins);
  }

  static commands::Registry make_registry() {
    commands::Registry registry;
    commands::register_all_commands(registry);
    return registry;
  }

  std::shared_ptr<const AppState> state() {
    std::lock_guard lock(cell->mutex);
    return cell->state;
  }

  // Runs on the main thread: the dispatcher's own thread.
  void dispatch(platform::ipc::CallRequest request, const platform::ipc::IpcReply& reply) {
    // A call whose client was closed while it waited here (one that stopped reading its answers, closed for the
    // others' sake) is not run: its answer has no reader, and the loop's time belongs to the callers that remain.
    if (reply.caller_gone()) return;
    commands::Responder respond([reply](commands::Outcome outcome) {
      if (outcome)
        reply.ok(std::move(*outcome));
      else
        reply.err(outcome.error().value);
    });
    std::string name = request.cmd;
    // A page that is not the application's own (a site shown in a window) reaches no command at all.
    if (!platform::plugins::caller_shows_own_content(app, request.window)) {
      reply.err(platform::plugins::not_allowed_text(name));
      return;
    }
    if (platform::plugins::PluginRouter::is_plugin_command(name)) {
      // The framework's own commands declare no parameters here; a key written twice is refused for them too.
      if (!request.repeated_args.empty()) {
        if (auto refusal = commands::check_args(name, nullptr, {}, request.repeated_args)) {
          reply.err(refusal->value);
          return;
        }
      }
      plugins.route(platform::plugins::PluginCall{std::move(request.cmd), std::move(request.args), std::move(request.window)},
                    [reply](platform::plugins::PluginOutcome outcome) {
                      if (outcome)
                        reply.ok(std::move(*outcome));
                      else
                        reply.err(nlohmann::json(outcome.error()));
                    });
      return;
    }
    if (!dispatcher.dispatch(commands::Call{std::move(request.cmd), std::move(request.args), std::move(request.window),
                                            std::move(request.repeated_args), [reply] { return reply.caller_gone(); }},
                             respond))
      reply.err(commands::unknown_command_text(name));
  }

  asio::io_context& io;
  platform::AppHandle app;
  platform::MainLoop main_loop;
  commands::Registry registry;
  commands::Dispatcher dispatcher;
  const manifest::AppContext& context;
  platform::plugins::PluginRouter plugins;
  std::shared_ptr<platform::ipc::IpcServer> server;
  std::optional<platform::ListenerId> observer;
  std::shared_ptr<StateCell> cell = std::make_shared<StateCell>();
  std::optional<platform::ListenerId> window_events;
  SecondLaunchHandler second_launch;
};

Shell::Shell(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {
  // Exit requests reach the gate on the main thread; one that passes ends the main loop with its code.
  Impl* impl = impl_.get();
  impl_->app.set_exit_requester([impl](std::optional<int> code) {
    impl->main_loop.post([impl, code] {
      if (app_exit::exit_request_passes(impl->app, code)) impl->main_loop.quit(code.value_or(0));
    });
  });
  // Window operations that must run on the main thread (a page's print) go through the main loop.
  impl_->app.set_main_thread([impl](std::function<void()> work) {
    if (impl->main_loop.quitting()) return false;
    impl->main_loop.post(std::move(work));
    return true;
  });
  // HTML waiting for a print window's page goes with the window, whoever closed it.
  impl_->window_events = impl_->app.on_any_window_event([](std::string_view label, platform::WindowEvent event) {
    if (event == platform::WindowEvent::destroyed && commands::mail::is_print_window_label(label))
      commands::mail::discard_print_payload(label);
  });
  install_input_windows(impl_->cell);
}

Shell::~Shell() {
  impl_->app.set_exit_requester(nullptr);
  impl_->app.set_main_thread(nullptr);
  if (impl_->window_events) impl_->app.stop_any_window_events(*impl_->window_events);
  if (impl_->observer) impl_->app.stop_observing(*impl_->observer);
  if (impl_->server) impl_->server->close();
}

platform::AppHandle& Shell::app() noexcept { return impl_->app; }
platform::MainLoop& Shell::main_loop() noexcept { return impl_->main_loop; }

std::expected<void, std::string> Shell::listen(const std::filesystem::path& socket_path) {
  Impl* impl = impl_.get();
  platform::ipc::IpcServer::Handlers handlers;
  handlers.on_call = [impl](platform::ipc::CallRequest call, platform::ipc::IpcReply reply) {
    impl->main_loop.post([impl, call = std::move(call), reply]() mutable { impl->dispatch(std::move(call), reply); });
  };
  handlers.on_launch = [impl](std::vector<std::string> args, std::string cwd) {
    impl->main_loop.post([impl, args = std::move(args), cwd = std::move(cwd)] {
      if (impl->second_launch) impl->second_launch(args, cwd);
    });
  };
  // A load runs its scheme's handler on the runtime, as the web view's scheme hook would. It queues on the main
  // loop first, as calls do: the schemes are registered by the start-up, which the socket is served during, and a
  // load that arrives meanwhile waits for them instead of finding none.
  handlers.on_load = [impl](platform::ipc::LoadRequest load, platform::ipc::IpcReply reply) {
    auto task = [](platform::ipc::LoadRequest load, platform::ipc::IpcReply reply) -> asio::awaitable<void> {
      platform::uri_schemes::SchemeRequest request{std::move(load.url), std::move(load.body)};
      auto answer = co_await platform::uri_schemes::serve(std::move(request));
      if (!answer) {
        reply.err("no scheme of the program serves this URL");
        co_return;
      }
      reply.ok(platform::uri_schemes::describe(*answer));
    };
    impl->main_loop.post([task, load = std::move(load), reply]() mutable {
      rt::spawn_detached(task(std::move(load), std::move(reply)), "scheme load");
    });
  };
  auto server = platform::ipc::IpcServer::listen(impl->io, socket_path, std::move(handlers));
  if (!server) return std::unexpected(server.error());
  impl->server = std::move(*server);
  // The observer shares the transport, so an emit racing the shutdown still finds it alive (and closed).
  impl->observer = impl->app.observe_deliveries(
      [transport = impl->server](const platform::EventDelivery& delivery) { transport->publish(delivery); });
  return {};
}

void Shell::set_second_launch_handler(SecondLaunchHandler handler) { impl_->second_launch = std::move(handler); }

void Shell::place_state(std::shared_ptr<const AppState> state) {
  std::lock_guard lock(impl_->cell->mutex);
  if (!impl_->cell->state) impl_->cell->state = std::move(state);
}

int Shell::run() {
  int code = impl_->main_loop.run();
  if (impl_->observer) {
    impl_->app.stop_observing(*impl_->observer);
    impl_->observer.reset();
  }
  if (impl_->server) {
    // A command that ends the process answers before it asks for the exit; its answer may still wait behind what
    // its client has not read yet, and closing now would leave that client with a closed connection instead.
    if (!impl_->server->wait_for_answers(std::chrono::steady_clock::now() + app_exit::kAnswersBound))
      logging::warn(kTarget, "[exit] 답 {}개를 {}초 안에 쓰지 못함 — 읽지 않는 클라이언트의 연결을 닫는다",
                    impl_->server->unwritten_answers(), app_exit::kAnswersBound.count());
    impl_->server->close();
  }
  return code;
}

void Shell::quit(int exit_code) { impl_->main_loop.quit(exit_code); }

}  // namespace brimlet::app
