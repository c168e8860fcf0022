// A program that relaunches the way the program's `relaunch_app` does, in the language it is given:
// `stand_in <report file> <locale> stay|leave` appends "running" and asks for the relaunch; with "stay" it then
// outlives its waiter (a window that never closes) and appends "waiter exited <code>" once the waiter has ended,
// with "leave" it ends at once. The new run it relaunches appends "running again".
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <sys/wait.h>

#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "app_exit/seams.h"
#include "platform/app_handle.h"
#include "platform/installed_executable.h"
#include "relaunch/alert.h"
#include "relaunch/relaunch.h"

namespace relaunch = brimlet::relaunch;

int main(int argc, char** argv) {
  brimlet::platform::remember_installed_executable();
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == relaunch::kWaiterArg) return relaunch::run_waiter_process(std::span(args).subspan(2));
  if (args.size() < 4) return 2;
  const std::string& report = args[1];
  if (args[3] == "again") {
    std::ofstream(report, std::ios::app) << "running again\n";
    return 0;
  }
  std::ofstream(report, std::ios::app) << "running\n";
  const auto lang = brimlet::window_title::Lang::from_locale(args[2]);
  brimlet::app_exit::seams().app_lang = [lang](brimlet::platform::AppHandle) -> asio::awaitable<brimlet::app_exit::Lang> {
    co_return lang;
  };
  relaunch::set_relaunch_arguments({args[0], report, args[2], "again"});

  asio::io_context io;
  asio::co_spawn(io, relaunch::relaunch_app(brimlet::platform::AppHandle::create()), asio::detached);
  io.run();
  if (args[3] != "stay") return 0;
  // The waiter is this process's only child.
  int status = 0;
  if (::waitpid(-1, &status, 0) < 0) return 1;
  std::ofstream(report, std::ios::app) << "waiter exited " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << "\n";
  return 0;
}
