// Ends of the lifecycle that need a fresh process each: the forced quit when the main window never acknowledges,
// the approved exit of the real program as a script meets it, and a `mailto:` link handed over by a second launch
// of the real program.
#include "app/second_launch.h"
#include "lifecycle_fixture.h"
#include "platform/folders.h"
#include "platform/single_instance.h"
#include "startup_input/gate.h"

namespace brimlet::test {
namespace {

TEST(ForcedQuit, WithoutAnAcknowledgementTheQuitIsForcedAfterTwoSeconds) {
  Instance instance;
  auto app = instance.app();
  ASSERT_TRUE(app.create_window("main").has_value());
  WebUi ui(instance.socket());

  ASSERT_TRUE(app.request_exit(0));
  ASSERT_TRUE(eventually([&] { return ui.events("app:exit_requested").size() == 1; }));
  ASSERT_TRUE(instance.clock.wait_for_timers(1));

  instance.clock.advance(1999ms);
  EXPECT_EQ(instance.clock.pending_timers(), 1u);  // still waiting for the acknowledgement
  instance.clock.advance(1ms);

  EXPECT_EQ(instance.wait_for_end(), 0);
  const std::string log = instance.log();
  EXPECT_NE(log.find("[app_exit] main 창이 2초 안에 종료 요청에 응답하지 않음 seq=1 — main 없이 종료"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[app_exit] main 무응답 종료 — compose flush seq=1 unsaved_compose=0"), std::string::npos);
  // The user is told why the window went: the notice reaches the OS before the process ends.
  EXPECT_NE(log.find("[app_exit] 강제 종료 안내 토스트 OS 전달"), std::string::npos) << log;
}

// The approved exit ends the process, but its caller must hear back first: a client that sees the connection close
// instead cannot tell an exit from a crash.
TEST(ApprovedExit, TheCallerGetsItsAnswerAndTheProcessEndsWithinTheLimits) {
  testing::Sandbox sandbox({.prefix = "brimlet-exit"});
  auto instance = testing::start(sandbox, "instance");
  ASSERT_TRUE(std::filesystem::exists(sandbox.socket()));

  const auto asked = std::chrono::steady_clock::now();
  auto called = testing::run(sandbox, {"call", "exit_app_approved", "{}"});
  EXPECT_EQ(called.code, 0) << called.err;
  EXPECT_EQ(called.out, "null\n");
  // At most 5 s settling draft uploads (none here), then the shut-down steps.
  auto ended = instance->wait(11s);
  ASSERT_TRUE(ended.has_value()) << "still running 11 s after the approved exit";
  EXPECT_EQ(*ended, 0) << instance->err();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 11s);
  EXPECT_FALSE(std::filesystem::exists(sandbox.socket()));
  const std::string log = read_file(sandbox.log_file());
  EXPECT_NE(log.find("[CMD] exit_app_approved — 승인된 종료"), std::string::npos) << log;
  EXPECT_NE(log.find("앱 종료: IDLE + sync + BgBody + metadata backfill 정리 완료"), std::string::npos) << log;
}

// Runs the real program with `args` beside the instance and returns its exit code.
int launch(const Instance& instance, std::vector<std::string> args) {
  return testing::run(instance.sandbox(), std::move(args)).code;
}

std::vector<platform::WindowRecord> compose_windows(const platform::AppHandle& app) {
  std::vector<platform::WindowRecord> out;
  for (auto& w : app.windows())
    if (w.label.starts_with("compose-")) out.push_back(w);
  return out;
}

TEST(StartupInputs, MailtoFromASecondLaunchOpensOneComposeWindowOnceTheMainWindowExists) {
  Instance instance;
  auto app = instance.app();
  // This test holds the instance lock, so the real program hands its launch over instead of starting.
  auto lock = platform::InstanceLock::try_acquire(instance.runtime_root() / "brimlet");
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  instance.shell().set_second_launch_handler(
      [app](const std::vector<std::string>& args, const std::string& cwd) { app::handle_second_launch(app, args, cwd); });

  const std::string link = "mailto:someone@example.test?subject=Hi";
  ASSERT_EQ(launch(instance, {link}), 0);
  ASSERT_EQ(launch(instance, {link}), 0);  // the OS repeating it before the main window exists
  ASSERT_TRUE(eventually([&] { return instance.log().find("[startup-input] 중복 mailto 입력 무시") != std::string::npos; }))
      << instance.log();
  EXPECT_TRUE(compose_windows(app).empty());

  // The setup hook's last step, on the main thread, after the main window exists.
  std::atomic<std::size_t> drained{99};
  instance.shell().main_loop().post([&] {
    ASSERT_TRUE(app.create_window("main").has_value());
    drained = startup_input::drain_startup_inputs(app);
  });
  // The window appears while the drain is still running on the main loop; its count is stored after it returns.
  ASSERT_TRUE(eventually([&] { return compose_windows(app).size() == 1 && drained.load() != 99; }));
  EXPECT_EQ(drained.load(), 1u);
  const auto compose = compose_windows(app).at(0);
  EXPECT_EQ(compose.url, "/compose?mode=new&withDefaultSignature=true&prefillTo=someone%40example.test&prefillSubject=Hi");
  EXPECT_TRUE(compose.focused);

  const std::string log = instance.log();
  EXPECT_NE(log.find("[startup-input] 보류 입력 dispatch: mailto"), std::string::npos);
  EXPECT_NE(log.find("[mailto] 작성창 열기 to=true cc=false bcc=false subject=true body=false"), std::string::npos);
  EXPECT_EQ(log.find("someone@example.test"), std::string::npos);  // no address reaches the log
}

}  // namespace
}  // namespace brimlet::test
