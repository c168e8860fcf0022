#pragma once
// The running instance's frame: the application handle, the main-thread loop, the command registry and
// dispatcher, and the IPC transport that feeds calls into the dispatcher and pushes window events to
// subscribed clients.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/app_handle.h"
#include "platform/main_loop.h"

namespace asio {
class io_context;
}

namespace brimlet::app {

struct AppState;

class Shell {
 public:
  using SecondLaunchHandler = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // Registers every command body; a registration error stops the process here.
  explicit Shell(asio::io_context& io);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  platform::AppHandle& app() noexcept;
  platform::MainLoop& main_loop() noexcept;

  // Starts serving the socket. Calls queue on the main loop, so none runs before run() starts it.
  std::expected<void, std::string> listen(const std::filesystem::path& socket_path);

  // Receives later launches (on the main thread).
  void set_second_launch_handler(SecondLaunchHandler handler);

  // Places AppState; from then on commands that need it can run. Placed once.
  void place_state(std::shared_ptr<const AppState> state);

  // Runs the main loop until quit; then stops serving and removes the socket. Returns the exit code.
  int run();
  void quit(int exit_code);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimlet::app
