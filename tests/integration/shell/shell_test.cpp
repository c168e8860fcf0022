// The program as scripts and the web UI meet it: a real instance on its socket, the thin clients, a second
// launch, and the end by SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "platform/change_events.h"
#include "rt/runtime.h"
#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using testing::Outcome;
using testing::Process;
using testing::read_file;
using testing::run;
using testing::Sandbox;

// How long a run, a start or an awaited output may take.
constexpr auto kPatience = 15s;

// Within kPatience, the condition holds.
template <typename Condition>
bool holds_in_time(Condition condition) {
  return testing::eventually(std::move(condition), kPatience);
}

testing::SandboxOptions shell_sandbox() { return {.prefix = "brimlet-shell", .patience = kPatience}; }

TEST(Shell, AnswersOverItsSocketHandsOverSecondLaunchesAndEndsCleanlyOnSigterm) {
  Sandbox sandbox(shell_sandbox());
  EXPECT_EQ(run(sandbox, {"call", "greet", R"({"name":"Ann"})"}).code, 2);  // nothing runs yet

  Process instance(sandbox, {}, "instance");
  ASSERT_TRUE(holds_in_time([&] { return std::filesystem::exists(sandbox.socket()); })) << instance.err();

  Outcome greet = run(sandbox, {"call", "greet", R"({"name":"Ann"})"});
  EXPECT_EQ(greet.code, 0) << greet.err;
  EXPECT_EQ(nlohmann::json::parse(greet.out), "Hello, Ann! Welcome to Brimlet.");

  // The build record keeps its member order all the way to the client's output.
  Outcome info = run(sandbox, {"call", "get_build_info", "{}"});
  EXPECT_EQ(info.code, 0) << info.err;
  auto record = nlohmann::ordered_json::parse(info.out, nullptr, false);
  ASSERT_TRUE(record.is_object()) << info.out;
  std::vector<std::string> members;
  for (const auto& [key, value] : record.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"env_name", "app_name", "version", "git_hash", "build_timestamp",
                                               "build_profile", "db_encryption_enabled", "features"}))
      << info.out;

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
  ASSERT_TRUE(holds_in_time([&] {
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
  Sandbox sandbox(shell_sandbox());
  rt::Runtime runtime(2);
  std::filesystem::create_directories(sandbox.socket().parent_path());
  std::filesystem::permissions(sandbox.socket().parent_path(), std::filesystem::perms::owner_all);
  app::Shell shell(runtime.context());
  ASSERT_TRUE(shell.listen(sandbox.socket()).has_value());
  std::thread main_thread([&] { shell.run(); });

  Process events(sandbox, {"events"}, "events");
  bool seen = holds_in_time([&] {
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
