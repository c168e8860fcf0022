// The commands that end the program answer their caller before the connection goes: a caller that reads late,
// its answer queued behind a megabyte it has not read yet, still gets it and the program then ends with 0; a
// caller that never reads keeps the program no longer than the bound on answers, and gets no answer.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "app_exit/exit_deadline.h"
#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "support/app_sandbox.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using platform::ipc::IpcClient;
using testing::Sandbox;

struct ExitCommand {
  const char* name;
  const char* logged;  // the line the command logs just before it answers and asks for the exit
  bool starts_again;   // a new run takes the sandbox over once this one is gone
};

constexpr ExitCommand kExitCommands[] = {
    {"quit_app", "[CMD] quit_app — 앱 종료", false},
    {"exit_app_approved", "[CMD] exit_app_approved — 승인된 종료", false},
    {"relaunch_app", "[app_exit] 승인된 update 재시작 (LaunchServices 대기 재실행)", true},
};

// A caller that asks for a greeting of a megabyte and then for the exit in one write, reading nothing yet: the
// exit's answer waits behind the greeting's, which the socket cannot take whole.
IpcClient held_caller(const Sandbox& sandbox, const char* command) {
  auto client = IpcClient::connect(sandbox.socket());
  EXPECT_TRUE(client.has_value());
  client->set_receive_limit(10s);
  const std::string frames = platform::ipc::call_frame(1, "greet", {{"name", std::string(1 << 20, 'n')}}) +
                             platform::ipc::call_frame(2, command, nlohmann::json::object());
  EXPECT_TRUE(client->send(frames).has_value());
  return std::move(*client);
}

bool logged(const Sandbox& sandbox, const char* line) {
  return testing::eventually(
      [&] { return testing::read_file(sandbox.log_file()).find(line) != std::string::npos; }, 20s);
}

std::optional<platform::ipc::Answer> next_answer(IpcClient& client) {
  auto line = client.read_line();
  if (!line) return std::nullopt;
  return platform::ipc::parse_answer(*line);
}

void PrintTo(const ExitCommand& command, std::ostream* out) { *out << command.name; }

bool serves(const Sandbox& sandbox) {
  return testing::eventually([&] { return testing::call(sandbox, "greet", {{"name", "Ann"}}).code == 0; }, 30s);
}

// The run a relaunch starts in the sandbox once the old one is gone is quit again, whatever the test found, so that
// nothing outlives the sandbox.
struct NewRunEnder {
  const Sandbox& sandbox;
  testing::Process& old_run;
  bool expected;
  ~NewRunEnder() {
    if (!expected) return;
    (void)old_run.wait(20s);
    if (serves(sandbox)) (void)testing::call(sandbox, "quit_app", nlohmann::json::object());
    (void)testing::eventually([&] { return !std::filesystem::exists(sandbox.socket()); }, 20s);
  }
};

class QuitCommandAnswers : public ::testing::TestWithParam<ExitCommand> {};

TEST_P(QuitCommandAnswers, ACallerThatReadsLateGetsTheAnswerToItsExit) {
  const ExitCommand& command = GetParam();
  Sandbox sandbox({.prefix = "brimlet-exit-answer"});
  auto instance = testing::start(sandbox, "instance");
  NewRunEnder new_run{sandbox, *instance, command.starts_again};
  ASSERT_EQ(testing::call(sandbox, "greet", {{"name", "Ann"}}).code, 0);

  IpcClient caller = held_caller(sandbox, command.name);
  ASSERT_TRUE(logged(sandbox, command.logged));
  // The exit is under way; the caller takes its time before it reads.
  std::this_thread::sleep_for(300ms);
  auto greeting = next_answer(caller);
  ASSERT_TRUE(greeting.has_value()) << "the greeting was cut off";
  EXPECT_EQ(greeting->id, 1);
  EXPECT_TRUE(greeting->ok);
  auto answer = next_answer(caller);
  ASSERT_TRUE(answer.has_value()) << "no answer to " << command.name;
  EXPECT_EQ(answer->id, 2);
  EXPECT_TRUE(answer->ok) << answer->value.dump();
  EXPECT_EQ(answer->value, nullptr);

  auto code = instance->wait(20s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << instance->err();
  if (command.starts_again) {
    EXPECT_TRUE(serves(sandbox)) << "the relaunch started no new run";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryExitCommand, QuitCommandAnswers, ::testing::ValuesIn(kExitCommands),
                         [](const ::testing::TestParamInfo<ExitCommand>& info) { return std::string(info.param.name); });

TEST(QuitCommandAnswerBound, ACallerThatNeverReadsHoldsTheExitNoLongerThanTheBound) {
  // This run's own time from quit_app to the end of the process, with a caller that reads at once.
  Clock::duration baseline{};
  {
    Sandbox sandbox({.prefix = "brimlet-exit-quick"});
    auto instance = testing::start(sandbox, "instance");
    const auto asked = Clock::now();
    ASSERT_EQ(testing::call(sandbox, "quit_app", nlohmann::json::object()).code, 0);
    ASSERT_EQ(instance->wait(20s), 0);
    baseline = Clock::now() - asked;
  }

  Sandbox sandbox({.prefix = "brimlet-exit-stuck"});
  auto instance = testing::start(sandbox, "instance");
  IpcClient caller = held_caller(sandbox, "quit_app");
  ASSERT_TRUE(logged(sandbox, "[CMD] quit_app — 앱 종료"));
  const auto asked = Clock::now();
  auto code = instance->wait(20s);
  const auto took = Clock::now() - asked;
  ASSERT_TRUE(code.has_value()) << "a caller that does not read kept the program";
  EXPECT_EQ(*code, 0) << instance->err();
  EXPECT_LT(took, app_exit::kAnswersBound + baseline + 1s)
      << std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count() << " ms without the caller";
  EXPECT_NE(testing::read_file(sandbox.log_file()).find("읽지 않는 클라이언트의 연결을 닫는다"), std::string::npos);

  // What it reads afterwards ends where the program closed the connection: no answer to the quit reads as given.
  auto greeting = next_answer(caller);
  EXPECT_FALSE(greeting.has_value()) << "a greeting of a megabyte came whole";
  EXPECT_FALSE(next_answer(caller).has_value());
}

}  // namespace
}  // namespace brimlet
