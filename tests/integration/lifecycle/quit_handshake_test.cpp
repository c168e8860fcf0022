// The quit handshake as the web UI plays it over the socket: the held-back exit request, the acknowledgement, the
// compose flush with one window that saves and one that never answers (its 5 s pass on the instance's clock),
// and the approved exit with the shut-down steps in their order.
#include "lifecycle_fixture.h"

#include "app_exit/exit_gate.h"

namespace brimlet::test {
namespace {

std::size_t position(const std::string& log, std::string_view line) {
  auto at = log.find(line);
  return at == std::string::npos ? std::string::npos : at;
}

TEST(QuitHandshake, AcknowledgedQuitFlushesComposeWindowsAndEndsWithTheShutdownStepsInOrder) {
  Instance instance;
  auto app = instance.app();
  for (const char* label : {"main", "compose-a", "compose-b"}) ASSERT_TRUE(app.create_window(label).has_value());
  WebUi ui(instance.socket());

  // An exit the program did not approve is held back and becomes a quit request to the main window.
  ASSERT_TRUE(app.request_exit(0));
  ASSERT_TRUE(eventually([&] { return ui.events("app:exit_requested").size() == 1; }));
  nlohmann::json request = ui.events("app:exit_requested")[0];
  EXPECT_EQ(request["window"], "main");
  EXPECT_EQ(request["payload"], (nlohmann::json{{"action", "quit"}, {"seq", 1}}));

  EXPECT_EQ(ui.call("ack_exit_requested", {{"seq", 1}}, "main"), (nlohmann::json{{"id", 1}, {"ok", nullptr}}));
  // The watchdog wakes after 2 s, finds the acknowledgement and leaves the exit to the web UI.
  ASSERT_TRUE(instance.clock.wait_for_timers(1));
  instance.clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return instance.clock.pending_timers() == 0; }));

  EXPECT_EQ(ui.call("report_compose_dirty", {{"dirty", true}}, "compose-a")["ok"], nullptr);
  EXPECT_EQ(ui.call("report_compose_dirty", {{"dirty", true}}, "compose-b")["ok"], nullptr);

  std::string prepared;
  std::thread preparing([&] { prepared = ui.call_text("prepare_app_exit", nlohmann::json::object(), "main"); });
  ASSERT_TRUE(eventually([&] { return ui.events("compose:flush_requested").size() == 2; }));
  ASSERT_TRUE(instance.clock.wait_for_timers(2));  // both windows' 5 s limits are armed
  const auto flushes = ui.events("compose:flush_requested");
  EXPECT_EQ(flushes[0]["window"], "compose-a");
  EXPECT_EQ(flushes[1]["window"], "compose-b");
  const std::uint64_t seq = flushes[0]["payload"]["seq"];
  EXPECT_EQ(flushes[1]["payload"], (nlohmann::json{{"seq", seq}, {"label", "compose-b"}}));
  EXPECT_EQ(ui.event_texts("compose:flush_requested")[1],
            R"({"event":"compose:flush_requested","payload":{"seq":)" + std::to_string(seq) +
                R"(,"label":"compose-b"},"window":"compose-b"})");

  EXPECT_EQ(ui.call("ack_compose_flush", {{"seq", seq}, {"ok", true}, {"reason", "saved"}}, "compose-a")["ok"],
            nullptr);
  ASSERT_TRUE(eventually([&] { return instance.clock.pending_timers() == 1; }));
  instance.clock.advance(5s);  // compose-b never answers
  preparing.join();
  EXPECT_EQ(prepared, R"({"id":1,"ok":{"unsaved_compose":1,"sending":0}})");

  // A late answer is ignored; the command still answers null.
  EXPECT_EQ(ui.call("ack_compose_flush", {{"seq", seq}, {"ok", true}, {"reason", "late"}}, "compose-b")["ok"],
            nullptr);

  ui.send_only("exit_app_approved", "main");
  EXPECT_EQ(instance.wait_for_end(), 0);
  app_exit::run_final_exit_cleanup(rt::process_runtime().executor());

  const std::string log = instance.log();
  EXPECT_NE(log.find("[app_exit] quit 요청 수신(source=guard) seq=1"), std::string::npos) << log;
  EXPECT_NE(log.find("[app_exit] main 종료 요청 ack seq=1 (이전 0)"), std::string::npos);
  EXPECT_NE(log.find("[app_exit] flush ack label=compose-a seq=" + std::to_string(seq) + " ok=true reason=saved"),
            std::string::npos);
  EXPECT_NE(log.find("[app_exit] flush timeout label=compose-b seq=" + std::to_string(seq) + " 5000ms"),
            std::string::npos);
  EXPECT_NE(log.find("[app_exit] 대기 없는 flush ack 무시 label=compose-b"), std::string::npos);
  EXPECT_EQ(log.find("main 없이 종료"), std::string::npos);  // no forced quit

  const std::vector<std::string_view> steps{
      "[CMD] exit_app_approved — 승인된 종료",
      "[app_exit] RunEvent::Exit 진입 — 종료 정리 시작",
      "[app_exit] idle_manager.stop_all 완료 (",
      "[app_exit] sync_scheduler.stop_all 완료 (",
      "[app_exit] bg_body_manager.cancel_all 완료 (",
      "[app_exit] metadata_backfill::cancel_all 완료 (",
      "[app_exit] network::stop 완료 (",
      "앱 종료: IDLE + sync + BgBody + metadata backfill 정리 완료 (총 ",
  };
  std::size_t last = 0;
  for (auto step : steps) {
    std::size_t at = position(log, step);
    ASSERT_NE(at, std::string::npos) << step << "\n" << log;
    EXPECT_GT(at, last) << step;
    last = at;
  }
}

}  // namespace
}  // namespace brimlet::test
