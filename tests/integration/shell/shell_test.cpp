// The program as scripts and the web UI meet it: a real instance on its socket, the thin clients, a second
// launch, and the end by SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "platform/change_events.h"
#include "rt/runtime.h"

extern char** environ;

namespace brimlet {
namespace {

using namespace std::chrono_literals;

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 15s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Temporary XDG folders for one isolated instance.
class Sandbox {
 public:
  Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "brimlet-shell-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    for (const char* sub : {"run", "data", "state"}) std::filesystem::create_directory(root_ / sub);
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
  }
  ~Sandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path socket() const { return root_ / "run" / "brimlet" / "ipc.sock"; }
  std::filesystem::path log_file() const { return root_ / "state" / "brimlet" / "logs" / "brimlet.log"; }
  const std::filesystem::path& root() const { return root_; }

  std::vector<std::string> environment() const {
    const std::map<std::string, std::string> overrides{{"XDG_RUNTIME_DIR", (root_ / "run").string()},
                                                       {"XDG_DATA_HOME", (root_ / "data").string()},
                                                       {"XDG_STATE_HOME", (root_ / "state").string()}};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!overrides.contains(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
  }

 private:
  std::filesystem::path root_;
};

// One run of the program with its output in files.
class Process {
 public:
  Process(const Sandbox& sandbox, std::vector<std::string> args, std::string name) {
    out_ = sandbox.root() / (name + ".out");
    err_ = sandbox.root() / (name + ".err");
    args.insert(args.begin(), BRIMLET_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_strings = sandbox.environment();
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start " << BRIMLET_BINARY;
  }
  ~Process() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit code, or nullopt when it has not ended within the limit.
  std::optional<int> wait(std::chrono::milliseconds limit = 15s) {
    eventually(
        [&] {
          int status = 0;
          if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return exit_code_.has_value();
        },
        limit);
    return exit_code_;
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path out_, err_;
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

Outcome run(const Sandbox& sandbox, std::vector<std::string> args) {
  static int counter = 0;
  Process p(sandbox, std::move(args), "run" + std::to_string(++counter));
  auto code = p.wait();
  EXPECT_TRUE(code.has_value());
  return Outcome{code.value_or(-1), p.out(), p.err()};
}

TEST(Shell, AnswersOverItsSocketHandsOverSecondLaunchesAndEndsCleanlyOnSigterm) {
  Sandbox sandbox;
  EXPECT_EQ(run(sandbox, {"call", "greet", R"({"name":"Ann"})"}).code, 2);  // nothing runs yet

  Process instance(sandbox, {}, "instance");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sandbox.socket()); })) << instance.err();

  Outcome greet = run(sandbox, {"call", "greet", R"({"name":"Ann"})"});
  EXPECT_EQ(greet.code, 0) << greet.err;
  EXPECT_EQ(nlohmann::json::parse(greet.out), "Hello, Ann! Welcome to Brimlet.");

  Outcome capitalised = run(sandbox, {"call", "Greet", "{}"});
  EXPECT_EQ(capitalised.code, 1);
  EXPECT_EQ(nlohmann::json::parse(capitalised.err), "command Greet not found");
  EXPECT_TRUE(capitalised.out.empty());

  Outcome missing = run(sandbox, {"call", "greet", "{}"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(nlohmann::json::parse(missing.err),
            "invalid args `name` for command `greet`: missing required key name");

  EXPECT_EQ(run(sandbox, {"call", "no_such_command"}).code, 1);
  EXPECT_EQ(run(sandbox, {"call", "sync_folder", "{}"}).code, 1);  // a command without a body yet

  Outcome second = run(sandbox, {"--from-second-launch", "/tmp/x.eml"});
  EXPECT_EQ(second.code, 0) << second.err;
  ASSERT_TRUE(eventually([&] {
    std::string log = read_file(sandbox.log_file());
    return log.find("두 번째 실행 인자 수신") != std::string::npos &&
           log.find(R"("--from-second-launch","/tmp/x.eml"])") != std::string::npos;
  })) << read_file(sandbox.log_file());
  EXPECT_NE(read_file(sandbox.log_file()).find("Brimlet Desktop 시작 v"), std::string::npos);

  ASSERT_EQ(::kill(instance.pid(), SIGTERM), 0);
  EXPECT_EQ(instance.wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(sandbox.socket()));
  EXPECT_EQ(run(sandbox, {"call", "greet", R"({"name":"Ann"})"}).code, 2);
}

// Events come from writers inside the core, of which this slice has none; the instance is therefore built here
// from the same shell the program uses, and a change event is emitted into it while the real client listens.
TEST(Shell, EventsClientPrintsTheChangeEventsDeliveredToWindows) {
  Sandbox sandbox;
  rt::Runtime runtime(2);
  std::filesystem::create_directories(sandbox.socket().parent_path());
  std::filesystem::permissions(sandbox.socket().parent_path(), std::filesystem::perms::owner_all);
  app::Shell shell(runtime.context());
  ASSERT_TRUE(shell.listen(sandbox.socket()).has_value());
  std::thread main_thread([&] { shell.run(); });

  Process events(sandbox, {"events"}, "events");
  bool seen = eventually([&] {
    platform::emit_scoped_on_handle_with(shell.app(), "mail", std::string("acc-1"), {{"phase", "complete"}});
    return events.out().find("db:mail_changed") != std::string::npos;
  });
  shell.quit(0);
  main_thread.join();
  ASSERT_TRUE(seen) << events.err();

  std::string first_line = events.out().substr(0, events.out().find('\n'));
  EXPECT_EQ(nlohmann::json::parse(first_line),
            (nlohmann::json{{"event", "db:mail_changed"},
                            {"payload", {{"account_id", "acc-1"}, {"phase", "complete"}}},
                            {"window", nullptr}}));
  EXPECT_EQ(events.wait(), 0);  // the instance went away
}

}  // namespace
}  // namespace brimlet
