#pragma once
// An instance built in-process from the program's own shell, with its clock for the exit path under the test's
// control, a migrated database, logging into a private folder and a client on its real socket playing the web UI.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/shell.h"
#include "app_exit/seams.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "logging/setup.h"
#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "rt/clock.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/app_sandbox.h"

namespace brimlet::test {

using namespace std::chrono_literals;
using testing::read_file;

// The tests step the instance's clock by hand and look for each step's effect straight away.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 15s) {
  return testing::eventually(std::move(condition), limit, 5ms);
}

// One call from a named window on a connection of its own, and its answer line as the instance wrote it ({"id","ok"}
// or {"id","err"}); empty when the socket does not answer.
inline std::string call_text_on(const std::filesystem::path& socket, std::string_view cmd, nlohmann::json args,
                                std::string_view window) {
  auto client = platform::ipc::IpcClient::connect(socket);
  if (!client) return {};
  nlohmann::json frame{{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}, {"window", window}};
  if (!client->send(frame.dump() + "\n")) return {};
  auto line = client->read_line();
  if (!line) return {};
  return *line;
}

// The same answer parsed; null when the socket does not answer.
inline nlohmann::json call_on(const std::filesystem::path& socket, std::string_view cmd, nlohmann::json args,
                              std::string_view window) {
  auto line = call_text_on(socket, cmd, std::move(args), window);
  if (line.empty()) return nullptr;
  return nlohmann::json::parse(line, nullptr, false);
}

// A client that plays the web UI: calls from a named window, and every pushed event collected.
class WebUi {
 public:
  explicit WebUi(const std::filesystem::path& socket) : socket_(socket) {
    auto events = platform::ipc::IpcClient::connect(socket);
    EXPECT_TRUE(events.has_value());
    events_.emplace(std::move(*events));
    EXPECT_TRUE(events_->send(platform::ipc::subscribe_frame(1)).has_value());
    EXPECT_TRUE(events_->read_line().has_value());  // the subscription's answer
    reader_ = std::thread([this] {
      for (;;) {
        auto line = events_->read_line();
        if (!line) return;
        auto frame = nlohmann::json::parse(*line, nullptr, false);
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(frame));
        received_lines_.push_back(std::move(*line));
      }
    });
  }
  ~WebUi() {
    events_.reset();  // closes the socket... the reader ends when the instance goes away
    if (reader_.joinable()) reader_.detach();
  }

  // Sends one call and waits for its answer ({"id","ok"} or {"id","err"}).
  nlohmann::json call(std::string_view cmd, nlohmann::json args, std::string_view window) {
    return call_on(socket_, cmd, std::move(args), window);
  }
  std::string call_text(std::string_view cmd, nlohmann::json args, std::string_view window) {
    return call_text_on(socket_, cmd, std::move(args), window);
  }
  // Sends a call without waiting for its answer (the exit commands end the instance).
  void send_only(std::string_view cmd, std::string_view window) {
    auto client = platform::ipc::IpcClient::connect(socket_);
    ASSERT_TRUE(client.has_value());
    nlohmann::json frame{{"id", 1}, {"cmd", cmd}, {"args", nlohmann::json::object()}, {"window", window}};
    ASSERT_TRUE(client->send(frame.dump() + "\n").has_value());
    kept_.push_back(std::move(*client));
  }

  // The events named `name`, in arrival order.
  std::vector<nlohmann::json> events(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& e : received_)
      if (e.is_object() && e.value("event", "") == name) out.push_back(e);
    return out;
  }
  // The same events as the lines the instance wrote, members in their order.
  std::vector<std::string> event_texts(std::string_view name) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < received_.size(); ++i)
      if (received_[i].is_object() && received_[i].value("event", "") == name) out.push_back(received_lines_[i]);
    return out;
  }

 private:
  std::filesystem::path socket_;
  std::optional<platform::ipc::IpcClient> events_;
  std::vector<platform::ipc::IpcClient> kept_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<nlohmann::json> received_;
  std::vector<std::string> received_lines_;
};

class Instance {
 public:
  Instance() : root_(sandbox_.root()) {
    std::filesystem::create_directories(root_ / "run" / "brimlet");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    std::filesystem::permissions(root_ / "run" / "brimlet", std::filesystem::perms::owner_all);
    logging::InstallOptions options;
    options.dir = root_ / "logs";
    options.to_stdout = false;
    options.env = [](const char*) { return std::optional<std::string>(); };
    EXPECT_FALSE(logging::install(std::move(options)).has_value());

    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(3));
    app_exit::seams().clock = &clock;

    std::filesystem::create_directories(root_ / "data");
    auto pool = db::pool::create_pool(root_ / "data", db::encryption::DbKey(std::string(64, 'a')));
    EXPECT_TRUE(pool.has_value());
    EXPECT_TRUE(rt::block_on(rt::process_runtime().executor(), db::migrations::run_migrations(*pool)).has_value());

    shell_ = std::make_unique<app::Shell>(rt::process_runtime().context());
    EXPECT_TRUE(shell_->listen(socket()).has_value());
    pool_ = *pool;
    auto state = std::make_shared<app::AppState>(app::AppState{*pool, shell_->app()});
    shell_->place_state(std::move(state));
    main_thread_ = std::thread([this] { exit_code_ = shell_->run(); });
  }
  ~Instance() {
    if (main_thread_.joinable()) {
      shell_->quit(0);
      main_thread_.join();
    }
    shell_.reset();
    logging::uninstall();
  }

  app::Shell& shell() { return *shell_; }
  platform::AppHandle app() { return shell_->app(); }
  // The instance's database, for what the program does with it outside the commands (the next start's reads).
  db::pool::PoolHandle pool() const { return pool_; }
  // Where the real program runs beside this instance: the same runtime folder, so a launch finds it.
  const testing::Sandbox& sandbox() const { return sandbox_; }
  std::filesystem::path socket() const { return sandbox_.socket(); }
  std::filesystem::path runtime_root() const { return root_ / "run"; }
  std::string log() const { return read_file(root_ / "logs" / "brimlet.log"); }

  // The main loop has ended; its exit code, and the final exit's clean-up run as the program runs it.
  std::optional<int> wait_for_end(std::chrono::milliseconds limit = 15s) {
    if (!eventually([&] { return exit_code_.load() >= 0; }, limit)) return std::nullopt;
    main_thread_.join();
    return exit_code_.load();
  }

  rt::ManualClock clock;

 private:
  testing::Sandbox sandbox_{{.prefix = "brimlet-life", .patience = 15s}};
  std::filesystem::path root_;
  std::unique_ptr<app::Shell> shell_;
  db::pool::PoolHandle pool_;
  std::thread main_thread_;
  std::atomic<int> exit_code_{-1};
};

}  // namespace brimlet::test
