/*
 * Checks when a row's last push lets another one start, and the event text that reports
 * quarantined items. The gate takes the current time, the stored status, attempt count and last
 * push time, and the process start, and answers InFlight, Backoff or Go. Every instant is passed
 * in, so the cases sit exactly on a limit without waiting on a real clock.
 */
#include "caldav/push_gate.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"

namespace brimlet::caldav::push_gate {
namespace {

using namespace std::chrono;

TEST(PushRetryGateTest, Table) {
  const sys_seconds now = sys_days{2024y / 3 / 1} + hours{12};
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::int64_t attempts;
    std::optional<std::string> last;
    RetryVerdict expected;
  };
  // A pending mark holds for under 60 seconds; after that the attempt count decides. The waits fit
  // 2^(n-1) minutes capped at 60: 3 attempts wait 4 minutes, and 7 would wait 64 but wait 60. The
  // 40-attempt row keeps the cap in place where plain doubling would overflow. With no readable
  // last push there is nothing to measure from, so the answer is Go whatever the count.
  const Case cases[] = {
      {"pending 59 s ago", "pending", 0, "2024-03-01T11:59:01Z", RetryVerdict::InFlight},
      {"pending 60 s ago, 0 attempts", "pending", 0, "2024-03-01T11:59:00Z", RetryVerdict::Go},
      {"pending 60 s ago, 1 attempt", "pending", 1, "2024-03-01T11:59:00+00:00", RetryVerdict::Go},
      {"pending 60 s ago, 2 attempts", "pending", 2, "2024-03-01T11:59:00Z", RetryVerdict::Backoff},
      {"3 attempts, 3:59 ago", "failed_transient", 3, "2024-03-01T11:56:01Z", RetryVerdict::Backoff},
      {"3 attempts, 4:00 ago", "failed_transient", 3, "2024-03-01T11:56:00Z", RetryVerdict::Go},
      {"7 attempts, 59 min ago", "failed_transient", 7, "2024-03-01T11:01:00Z", RetryVerdict::Backoff},
      {"7 attempts, 60 min ago", "failed_transient", 7, "2024-03-01T11:00:00Z", RetryVerdict::Go},
      {"40 attempts, 60 min ago", "failed_transient", 40, "2024-03-01T11:00:00Z", RetryVerdict::Go},
      {"other letter case is not in flight", "PENDING", 0, "2024-03-01T11:59:30Z", RetryVerdict::Go},
      {"a minute in the future", "ok", 0, "2024-03-01T12:01:00Z", RetryVerdict::Backoff},
      {"an offset is read as the instant it names", "pending", 0, "2024-03-01T20:59:30+09:00", RetryVerdict::InFlight},
      {"never pushed", "pending", 5, std::nullopt, RetryVerdict::Go},
      {"unreadable last push", "pending", 5, "yesterday", RetryVerdict::Go},
  };
  // Earlier than every pending mark in the table, so the rule about marks from before the start
  // plays no part here.
  const sys_seconds started = now - hours{1};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(push_retry_gate(now, c.status, c.attempts, c.last, started), c.expected);
  }
  // Without a current time no age can be worked out, and the gate opens even for a mark that would
  // otherwise be in flight.
  EXPECT_EQ(push_retry_gate(std::nullopt, "pending", 3, "2024-03-01T11:59:59Z", started), RetryVerdict::Go);
}

// A mark written before this process started names a sender a kill ended: it holds nothing, though it is fresh.
TEST(PushRetryGateTest, AMarkFromBeforeTheStartHoldsNothing) {
  const sys_seconds now = sys_days{2024y / 3 / 1} + hours{12};
  const struct {
    const char* name;
    // Finer than a second on purpose: 9500 ms before noon is 11:59:50.5, so a mark at 11:59:50.2
    // is older. Cut to whole seconds the two would be equal, and equal counts as in flight.
    StartInstant started;
    const char* last;
    RetryVerdict expected;
  } cases[] = {
      {"written a second before the start", now - seconds{10}, "2024-03-01T11:59:49Z", RetryVerdict::Go},
      {"written in the start's second, before it", now - milliseconds{9500}, "2024-03-01T11:59:50.2Z", RetryVerdict::Go},
      {"written at the start", now - seconds{10}, "2024-03-01T11:59:50Z", RetryVerdict::InFlight},
      {"written since the start", now - seconds{10}, "2024-03-01T11:59:55.5Z", RetryVerdict::InFlight},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zero attempts keep backoff out of it, so Go or InFlight depends on the start alone.
    EXPECT_EQ(push_retry_gate(now, "pending", 0, c.last, c.started), c.expected);
  }
  // A re-push's attempt cut off by the kill got no answer to back off from either.
  EXPECT_EQ(push_retry_gate(now, "pending", 2, "2024-03-01T11:59:30Z", now - seconds{10}), RetryVerdict::Go);
  // Backing off after failures holds across a restart: the wait is the server's, not the sender's.
  EXPECT_EQ(push_retry_gate(now, "failed_transient", 3, "2024-03-01T11:59:00Z", now - seconds{10}), RetryVerdict::Backoff);
}

TEST(PushRetryGateTest, ModeNames) {
  EXPECT_EQ(name(PushScanMode::Scheduled), "Scheduled");
  EXPECT_EQ(name(PushScanMode::Manual), "Manual");
  // Pins the number as well as the name, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(PushScanMode::Manual), 1);
}

TEST(PushGateEvents, QuarantineEventText) {
  auto app = platform::AppHandle::create();
  ASSERT_TRUE(app.create_window("main"));
  std::vector<std::string> seen;
  app.observe_deliveries([&](const platform::EventDelivery& d) {
    // Other events are passed over, so the count below is of this event alone.
    if (d.event == "db:sync_quarantined") seen.push_back(d.payload->dump());
  });
  emit_sync_quarantined(app, "acc-1", "calendar", 3);
  ASSERT_EQ(seen.size(), 1u);
  // The key order is part of the check: a plain nlohmann::json object sorts its keys and would
  // print count before domain.
  EXPECT_EQ(seen[0], R"({"account_id":"acc-1","domain":"calendar","count":3})");
}

}  // namespace
}  // namespace brimlet::caldav::push_gate
