#include "app/run.h"

#include <malloc.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/cli.h"
#include "app/environment_record.h"
#include "app/log_cleanup.h"
#include "app/memory_return.h"
#include "app/setup.h"
#include "app_exit/exit_deadline.h"
#include "app_exit/exit_gate.h"
#include "app_exit/startup_exit.h"
#include "crash_reporting/client.h"
#include "app/shell.h"
#include "logging/log.h"
#include "logging/setup.h"
#include "manifest/context.h"
#include "platform/folders.h"
#include "platform/installed_executable.h"
#include "platform/login_item.h"
#include "platform/single_instance.h"
#include "platform/updater/updater.h"
#include "relaunch/alert.h"
#include "relaunch/relaunch.h"
#include "rt/blocking.h"
#include "rt/runtime.h"

namespace brimlet::app {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib";

// A launch that finds the lock taken but nobody answering yet waits this long for the holder to start serving.
constexpr auto kHandOverPatience = std::chrono::seconds(10);

// The end of the process when its exit overruns its bound: the framework's restart starts the program again (the
// single-instance lock closes on exec), any other code ends the process at once.
// The framework's restart: the same program with the arguments it was started with, without a shell. It starts the
// path the program was installed at, not the running image: after an update renamed a new build over it, the running
// image is the old one, deleted, and /proc/self/exe still names it. Returns only when the exec failed.
void restart_in_place() {
  std::vector<std::string> again = environment_record();
  std::vector<char*> argv;
  for (auto& a : again) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto installed = platform::installed_executable();
  if (!installed.empty()) ::execv(installed.c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
}

[[noreturn]] void end_now(int code) {
  if (code == app_exit::kRestartCode) restart_in_place();
  ::_exit(code == app_exit::kRestartCode ? kExitFailed : code);
}

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Returns an exit code when this launch must end here (handed over or failed); nullopt when it is the instance.
// The lock, once taken, is held until the process is gone.
std::optional<int> become_single_instance(const std::filesystem::path& runtime, const std::vector<std::string>& args) {
  const auto deadline = std::chrono::steady_clock::now() + kHandOverPatience;
  for (auto pause = std::chrono::milliseconds(10);; pause = std::min(pause * 2, std::chrono::milliseconds(200))) {
    auto acquired = platform::InstanceLock::try_acquire(runtime);
    if (!acquired) {
      std::fprintf(stderr, "brimlet: single instance: %s\n", acquired.error().c_str());
      return kExitFailed;
    }
    if (*acquired) {
      std::move(**acquired).hold_until_process_end();
      return std::nullopt;
    }
    auto handed = platform::hand_over_launch(platform::ipc_socket_path(runtime), args, current_dir());
    if (handed && *handed == platform::HandOver::handed_over) return kExitOk;
    if (!handed) {
      std::fprintf(stderr, "brimlet: hand-over to the running instance failed: %s\n", handed.error().c_str());
      return kExitFailed;
    }
    // The holder is still starting (no socket yet) or just ended (the lock frees, its socket file may stay and a
    // killed one's socket may still take a connection it then resets): try both again.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "brimlet: another instance holds the lock but does not answer\n");
      return kExitFailed;
    }
    std::this_thread::sleep_for(pause);
  }
}

int run_instance(const std::vector<std::string>& args) {
  // Large buffers (image and photo bodies, downloads) come from their own mappings and go back to the system when
  // freed. Left to the C library, the first such buffer freed raises its threshold, later ones are carved from the
  // per-thread heaps, and the freed room stays resident: two hundred 1 MiB images grew the process by 85 MiB
  // with 32 MiB of them cached.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // Before anything else that might crash; events leave only once the settings say the user agreed.
  crash_reporting::init();

  std::unique_ptr<rt::Runtime> runtime;
  try {
    runtime = std::make_unique<rt::Runtime>();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "creating the async runtime failed: %s\n", e.what());
    return kExitFailed;
  }
  rt::install_process_runtime(std::move(runtime));
  rt::Runtime& rt = rt::process_runtime();
  start_memory_return(rt.executor());

  platform::login_item::remember_launch_arguments(args);
  set_environment_record(without_autostart(args));
  relaunch::set_relaunch_arguments(environment_record());

  auto runtime_folder = platform::runtime_dir();
  if (!runtime_folder) {
    std::fprintf(stderr, "brimlet: runtime folder: %s\n", runtime_folder.error().c_str());
    return kExitFailed;
  }
  if (auto ready = platform::ensure_private_dir(*runtime_folder); !ready) {
    std::fprintf(stderr, "brimlet: runtime folder refused: %s\n", ready.error().c_str());
    return kExitFailed;
  }
  if (auto ended = become_single_instance(*runtime_folder, args)) return *ended;

  if (auto folder = platform::log_dir(); !folder) {
    std::fprintf(stderr, "brimlet: log folder: %s (logging to standard output only)\n", folder.error().c_str());
  } else if (auto failure = logging::install({.dir = *folder, .on_new_file = keep_log_folder_under_cap})) {
    std::fprintf(stderr, "brimlet: log file: %s (logging to standard output only)\n", failure->c_str());
  }

  // The program's description of itself, built once on a thread of its own before the framework's objects exist.
  manifest::install_context(manifest::build_on_context_thread(
      [] { return manifest::build_context(manifest::AssetProvider(manifest::program_assets())); }));
  // A download that a killed run left half-written never becomes the program.
  {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) platform::updater::remove_left_over_staging(self);
  }

  Shell shell(rt.context());
  if (auto listening = shell.listen(platform::ipc_socket_path(*runtime_folder)); !listening) {
    logging::error(kTarget, "[single-instance] IPC 소켓을 열지 못함: {}", listening.error());
    return kExitFailed;
  }

  // SIGTERM and SIGINT are the platform's own exit request (no code): it passes the gate, the final exit stops
  // the services, and the socket is closed and its file removed.
  asio::signal_set stop_signals(rt.context(), SIGTERM, SIGINT);
  platform::AppHandle app = shell.app();
  stop_signals.async_wait([app](std::error_code ec, int signal_number) {
    if (ec) return;
    logging::info(kTarget, "[exit] 신호 {} 수신 — 종료 요청", signal_number);
    app_exit::end_process_by(std::chrono::steady_clock::now() + app_exit::kExitBound, kExitOk, end_now);
    // The main loop serves the request once set-up is over; a start-up still waiting ends on this note.
    app_exit::request_startup_exit();
    app.request_exit(std::nullopt);
  });

  if (auto setup = run_setup_hook(shell); !setup) {
    logging::error(kTarget, "[setup] 시작 실패: {}", setup.error());
    return kExitFailed;
  }

  int code = shell.run();
  app_exit::end_process_by(std::chrono::steady_clock::now() + app_exit::kExitBound, code, end_now);
  std::error_code ignored;
  stop_signals.cancel(ignored);
  app_exit::run_final_exit_cleanup(rt.executor());
  // What is left (the workers' join, the libraries' ends) gets a short bound of its own.
  app_exit::end_process_by(std::chrono::steady_clock::now() + app_exit::kWindDownBound, code, end_now);
  return code;
}

}  // namespace

int run(int argc, char** argv) {
  // A reader that goes away (a closed pipe on standard output, a client gone mid-answer) must cost one failed
  // write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything can install an update over the running image.
  platform::remember_installed_executable();
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == "call") return run_call_client(std::span(args).subspan(2));
  if (args.size() >= 2 && args[1] == "events") return run_events_client();
  if (args.size() >= 2 && args[1] == "load") return run_load_client(std::span(args).subspan(2));
  if (args.size() >= 2 && args[1] == relaunch::kWaiterArg) return relaunch::run_waiter_process(std::span(args).subspan(2));
  // The TLS stack's default provider (one already loaded stays), released only once the workers and the blocking
  // pool's work are over: it also gives the store's page cipher its random numbers, and a store write still under
  // way when the provider went failed to encrypt its pages.
  std::unique_ptr<OSSL_PROVIDER, decltype(&OSSL_PROVIDER_unload)> tls_provider(OSSL_PROVIDER_load(nullptr, "default"),
                                                                              &OSSL_PROVIDER_unload);
  int code = run_instance(args);
  // Queued reports get the exit's two seconds.
  crash_reporting::shutdown();
  // The workers stop before the objects they reference go away at exit.
  if (rt::has_process_runtime()) rt::process_runtime().shutdown();
  // Work still running on the blocking pool (a store write, an abandoned request on its way out) ends before the
  // libraries' exit handlers free what it uses; work that overruns the bound ends the process without them.
  const bool idle = rt::wait_for_blocking_work(std::chrono::steady_clock::now() + app_exit::kWindDownBound);
  logging::uninstall();
  if (!idle) end_now(code);
  tls_provider.reset();
  if (code == app_exit::kRestartCode) {
    restart_in_place();
    return kExitFailed;
  }
  return code;
}

}  // namespace brimlet::app
