// The notification facade: target texts and ids, the device switches, and what a post leaves with the OS service.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>

#include "../db/db_test_support.h"
#include "notifications/backend.h"
#include "notifications/gate.h"
#include "notifications/target.h"
#include "platform/notifications.h"
#include "rt/runtime.h"
#include "settings/repo.h"
#include "support/eventually.h"

namespace brimlet::notifications {
namespace {

using brimlet::testing_support::poll_until;

// Three levels are tested: a target turned into JSON text and an id, the settings gate over a
// temporary database, and posts that go through NotificationBackend to the service held by an
// AppHandle. A target's id must equal the id of its text, so any change to member order or
// escaping shows up in both. Posts complete apart from the caller, so the posting tests poll the
// service's counters before reading what arrived.
TEST(NotificationTarget, TextsKeepTheirMemberOrderAndIdsAreStable) {
  struct Case {
    NotificationTarget target;
    std::string text;
  };
  const Case cases[] = {
      {MailSummaryTarget{"a", "b"}, R"({"domain":"mail_summary","account_id":"a","mailbox_id":"b"})"},
      {MailTarget{"acc", "m1", "", "inbox"},
       R"({"domain":"mail","account_id":"acc","message_id":"m1","thread_id":"","mailbox_id":"inbox"})"},
      {CalendarTarget{"acc", "uid-1", "2024-05-01T10:00:00Z", "2024-05-01T09:45:00+00:00"},
       R"({"domain":"calendar","account_id":"acc","event_uid":"uid-1","instance_begin":"2024-05-01T10:00:00Z","alarm_time":"2024-05-01T09:45:00+00:00"})"},
      {TodoTarget{"acc", "t\"1", "2024-05-01T09:45:00+00:00"},
       R"({"domain":"todo","account_id":"acc","todo_uid":"t\"1","alarm_time":"2024-05-01T09:45:00+00:00"})"},
  };
  for (const auto& c : cases) {
    // The comparison is byte for byte: the empty thread_id stays in the text as "" and the quote
    // in t"1 is escaped.
    EXPECT_EQ(target_json_text(c.target), c.text);
    const auto id = notification_id(&c.target);
    EXPECT_GE(id, 0);
    EXPECT_EQ(id, notification_id_for_text(c.text));
  }
  const NotificationTarget summary = MailSummaryTarget{"a", "b"};
  // A literal number pins the id itself; the loop above would still pass if both id functions
  // changed together.
  EXPECT_EQ(notification_id(&summary), 1085148585);
  // Zero is also the id that a post without a target carries in the tests below.
  EXPECT_EQ(notification_id(nullptr), 0);
  // Only mailbox_id differs, so the id has to depend on the last member too.
  const NotificationTarget other = MailSummaryTarget{"a", "c"};
  EXPECT_NE(notification_id(&other), notification_id(&summary));
}

class NotificationGateTest : public ::testing::Test {
 protected:
  void set(const std::string& key, nlohmann::json value) {
    auto done = test::run(settings::SettingsRepo(pool).set("device", key, std::move(value)));
    ASSERT_TRUE(done);
  }
  bool gate(const std::string& key) { return test::run(os_notifications_enabled(pool, "device", key)); }

  // Declared before pool, which opens its database in this directory; members are destroyed in
  // reverse, so the pool handle goes first.
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
};

TEST_F(NotificationGateTest, OnlyAStoredJsonFalseTurnsASwitchOff) {
  EXPECT_TRUE(gate("newMailNotification"));  // no rows at all
  set("newMailNotification", "false");       // a text, not a boolean
  EXPECT_TRUE(gate("newMailNotification"));
  set("reminderOsNotification", false);
  EXPECT_FALSE(gate("reminderOsNotification"));
  // One feature's switch leaves the others alone: this key still holds only the text "false".
  EXPECT_TRUE(gate("newMailNotification"));
  set("newMailNotification", true);
  set("osNotificationsEnabled", false);  // the global switch silences every feature
  // This key's own stored value is true by now, and the next one has no row; the global switch
  // overrides both cases.
  EXPECT_FALSE(gate("newMailNotification"));
  EXPECT_FALSE(gate("todoReminderOsNotification"));
}

TEST_F(NotificationGateTest, ABrokenSettingsStoreLeavesNoticesOn) {
  // Without the table the read cannot succeed, and the gate has to answer true rather than pass
  // the failure on.
  test::exec(pool, "DROP TABLE settings");
  EXPECT_TRUE(gate("newMailNotification"));
}

class NotificationPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime belongs to the process and outlives a single test, so only the first SetUp to
    // find none installs it.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  // The environment is shared by the whole process; left set, the variable would point later tests
  // at this test's log path.
  void TearDown() override { ::unsetenv("BRIMLET_NOTIFICATION_LOG"); }
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<platform::notifications::NotificationService> service = app.notifications();
};

TEST_F(NotificationPostTest, APostCarriesIdCategoryAndTargetTextAndIsAppendedToTheLog) {
  test::TempDir dir;
  const auto log_path = dir.path() / "notices.jsonl";
  ::setenv("BRIMLET_NOTIFICATION_LOG", log_path.c_str(), 1);
  NotificationBackend backend(app);
  const NotificationTarget target = MailSummaryTarget{"a", "b"};
  backend.publish(with_target({std::nullopt, "새 메일 3건", "• A: x", std::nullopt}, target));
  backend.publish({std::nullopt, "Kim — Hi", "09:05", NotificationCategory::Mail});
  ASSERT_TRUE(poll_until([&] { return service->posted_count() == 2; }));
  auto posted = service->posted();
  // The two posts may land in either order. Sorting by descending id puts the post with a target
  // first and the one with id 0 second.
  std::sort(posted.begin(), posted.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  EXPECT_EQ(posted[0].id, 1085148585);
  EXPECT_EQ(posted[0].category, std::nullopt);
  EXPECT_EQ(posted[0].extra.at("target"), target_json_text(target));
  EXPECT_EQ(posted[1].id, 0);  // no target
  EXPECT_EQ(posted[1].category, "mail");
  EXPECT_TRUE(posted[1].extra.empty());

  std::ifstream in(log_path);
  std::vector<nlohmann::ordered_json> lines;
  // Parsed as ordered_json because plain json sorts its keys, which would hide the written order
  // checked below.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::ordered_json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : line.items()) keys.push_back(key);
    // Both lines carry all five keys, although the first post has no category and the second no
    // extras.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "body", "category", "extra"}));
  }
}

TEST_F(NotificationPostTest, ARefusedPostIsDroppedWithoutReachingTheCaller) {
  service->fail_posts("notification centre refused");
  NotificationBackend backend(app);
  backend.publish({std::nullopt, "t", "b", NotificationCategory::Calendar});  // returns; nothing to catch
  // Waiting for the refusal first gives the zero below its meaning; checked at once, it would hold
  // before the post was even tried.
  ASSERT_TRUE(poll_until([&] { return service->refused_count() == 1; }));
  EXPECT_EQ(service->posted_count(), 0u);
  // Clears the refusal, then reuses the same backend to show that one refused post does not stop
  // later ones.
  service->fail_posts(std::nullopt);
  backend.publish({std::nullopt, "second", "b", NotificationCategory::Todo});
  ASSERT_TRUE(poll_until([&] { return service->posted_count() == 1; }));
  EXPECT_EQ(service->posted()[0].category, "todo");
}

}  // namespace
}  // namespace brimlet::notifications
