// A tiny program built twice (STAND_IN_VERSION 1 and 2) that starts and relaunches the way the program does:
// `stand_in <report file>` appends "running vN"; with a third argument "relaunch" it then waits for a line on its
// standard input (the update is installed meanwhile) and relaunches itself through the waiter.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "platform/installed_executable.h"
#include "relaunch/waiter.h"

int main(int argc, char** argv) {
  brimlet::platform::remember_installed_executable();
  std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 2 && args[1] == brimlet::relaunch::kWaiterArg)
    // No alert here: a version 1 that outlives the wait fails the test by never becoming version 2.
    return brimlet::relaunch::run_waiter(std::span(args).subspan(2), [](const brimlet::relaunch::AlertTexts&) {
      return brimlet::relaunch::AlertAnswer::unavailable;
    });
  if (args.size() < 2) return 2;
  std::ofstream(args[1], std::ios::app) << "running v" << STAND_IN_VERSION << "\n";
  if (args.size() < 3 || args[2] != "relaunch") return 0;
  brimlet::relaunch::set_relaunch_arguments({args[0], args[1]});
  std::string line;
  std::getline(std::cin, line);
  auto started = brimlet::relaunch::start_waiter({"title", "message", "retry", "close"});
  if (!started) {
    std::ofstream(args[1], std::ios::app) << "waiter failed: " << started.error() << "\n";
    return 1;
  }
  return 0;
}
