// `report_frontend_event` and the crash-reporting status holder.
#include <gtest/gtest.h>

#include <string>

#include "logging/frontend_event.h"

namespace brimlet::logging {
namespace {

using crash_reporting::EventLevel;

struct Sent {
  int calls = 0;
  EventLevel level = EventLevel::debug;
  std::string message;
  std::string label;
};
Sent g_sent;

// Overwrites everything but the count, so a test sees only the latest message. The views are
// copied into strings, which keeps them readable after the reporting call has returned.
void record(EventLevel level, std::string_view message, std::string_view label) {
  ++g_sent.calls;
  g_sent.level = level;
  g_sent.message = message;
  g_sent.label = label;
}

// Matching is exact: a change of case or a leading blank makes a word unknown, and unknown words
// become error rather than being dropped.
TEST(FrontendEvent, LevelMapping) {
  const std::pair<const char*, EventLevel> cases[] = {
      {"warn", EventLevel::warning}, {"warning", EventLevel::warning}, {"info", EventLevel::info},
      {"fatal", EventLevel::fatal},  {"error", EventLevel::error},     {"debug", EventLevel::debug},
      {"Warning", EventLevel::error}, {"WARN", EventLevel::error},     {"", EventLevel::error},
      {"trace", EventLevel::error},  {" info", EventLevel::error},
  };
  for (const auto& [text, level] : cases) EXPECT_EQ(frontend_event_level(text), level) << text;
}

TEST(FrontendEvent, NothingHappensWhileCrashReportingIsNotInitialised) {
  g_sent = {};
  EXPECT_EQ(crash_reporting::status(), crash_reporting::Status::not_initialised);
  EXPECT_FALSE(crash_reporting::enabled());
  report_frontend_event("error", "boom", "main");
  crash_reporting::set_message_sender(&record);
  report_frontend_event("error", "boom", "main");  // a sender alone does not enable the client
  // A failed start counts as not enabled too, even with a sender in place.
  crash_reporting::STATUS = static_cast<std::uint8_t>(crash_reporting::Status::failed);
  report_frontend_event("error", "boom", "main");
  // One check covers all three reports above: no sender, sender only, and sender with failed
  // status.
  EXPECT_EQ(g_sent.calls, 0);
  crash_reporting::set_message_sender(nullptr);
  // Sender and status outlive the test, and the status check at its start needs an untouched
  // value.
  crash_reporting::STATUS = 0;
}

TEST(FrontendEvent, AnEnabledClientGetsTheMappedLevelAndTheLabel) {
  g_sent = {};
  crash_reporting::set_message_sender(&record);
  crash_reporting::STATUS = static_cast<std::uint8_t>(crash_reporting::Status::active);
  ASSERT_TRUE(crash_reporting::enabled());
  report_frontend_event("Warning", "TypeError: x is undefined (a@b.example)", "compose-1");
  EXPECT_EQ(g_sent.calls, 1);
  EXPECT_EQ(g_sent.level, EventLevel::error);
  EXPECT_EQ(g_sent.message, "TypeError: x is undefined (a@b.example)");  // not redacted here: the client's hook does
  EXPECT_EQ(g_sent.label, "compose-1");
  // The level is worked out per call: lower-case "warning" maps to warning right after "Warning"
  // gave error.
  report_frontend_event("warning", "w", "main");
  EXPECT_EQ(g_sent.level, EventLevel::warning);
  crash_reporting::set_message_sender(nullptr);
  crash_reporting::STATUS = 0;
}

}  // namespace
}  // namespace brimlet::logging
