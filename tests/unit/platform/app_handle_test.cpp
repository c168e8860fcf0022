/*
 * Exercises an in-process application handle that keeps window records and passes named JSON
 * events to windows and to listeners in the core, then the change events built on top of it. Each
 * test creates its own handle and registers its callbacks before emitting. An observer records
 * what goes to the windows, while listeners record what the core hears. Callbacks have run by the
 * time an emit returns, so results are checked straight away without waiting.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/app_handle.h"
#include "platform/change_events.h"

namespace brimlet::platform {
namespace {

// Own copy of one delivery. The delivery refers to its payload through a pointer, so the observers
// copy the value instead of keeping that pointer. An empty window means the event went to all of
// them.
struct Seen {
  std::string event;
  nlohmann::json payload;
  std::optional<std::string> window;
};

TEST(AppHandle, WindowsAreRecordsThatStartInvisible) {
  AppHandle app = AppHandle::create();
  ASSERT_TRUE(app.create_window("main").has_value());
  // A label can be taken once; the second attempt fails and leaves the existing record usable.
  EXPECT_FALSE(app.create_window("main").has_value());
  EXPECT_FALSE(app.window("main")->visible);
  ASSERT_TRUE(app.show_window("main").has_value());
  EXPECT_TRUE(app.window("main")->visible);
  ASSERT_TRUE(app.hide_window("main").has_value());
  EXPECT_FALSE(app.window("main")->visible);
  EXPECT_FALSE(app.show_window("compose-1").has_value());
  // Showing an unknown window fails and does not create it as a side effect.
  EXPECT_FALSE(app.window("compose-1").has_value());
}

TEST(AppHandle, EmitToAllReachesWindowsAndCoreListenersWithTheSamePayload) {
  AppHandle app = AppHandle::create();
  ASSERT_TRUE(app.create_window("main").has_value());
  std::vector<Seen> delivered;
  std::vector<nlohmann::json> heard;
  app.observe_deliveries([&](const EventDelivery& d) { delivered.push_back({d.event, *d.payload, d.window}); });
  app.listen("db:mail_changed", [&](const nlohmann::json& p) { heard.push_back(p); });
  auto other = app.listen("db:todo_changed", [&](const nlohmann::json& p) { heard.push_back(p); });
  app.unlisten(other);

  nlohmann::json payload{{"account_id", "a1"}};
  ASSERT_TRUE(app.emit_all("db:mail_changed", payload).has_value());
  ASSERT_TRUE(app.emit_all("db:todo_changed", payload).has_value());
  // Both broadcasts reach the observer: removing a core listener has no effect on what the windows
  // get.
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].event, "db:mail_changed");
  EXPECT_EQ(delivered[0].payload, payload);
  EXPECT_FALSE(delivered[0].window.has_value());
  ASSERT_EQ(heard.size(), 1u);  // the unlistened listener heard nothing
  EXPECT_EQ(heard[0], payload);

  // A message to one window does not reach core listeners.
  ASSERT_TRUE(app.emit_to("main", "db:mail_changed", payload).has_value());
  // The observer also sees addressed messages, now with the window's name filled in.
  EXPECT_EQ(delivered.back().window, "main");
  EXPECT_EQ(heard.size(), 1u);
  EXPECT_FALSE(app.emit_to("nowhere", "db:mail_changed", payload).has_value());
}

TEST(AppHandle, EventNamesOutsideTheAllowedCharactersAreRefused) {
  AppHandle app = AppHandle::create();
  int heard = 0;
  // Listening under an unacceptable name is harmless, but since no such event can be emitted, the
  // counter has to stay at zero.
  app.listen("bad name", [&](const nlohmann::json&) { ++heard; });
  for (const char* name : {"", "bad name", "db:x.changed", "ü"}) EXPECT_FALSE(app.emit_all(name, nullptr).has_value()) << name;
  EXPECT_TRUE(app.emit_all("app:exit_requested", nullptr).has_value());
  EXPECT_TRUE(app.emit_all("a-b/c_D9", nullptr).has_value());
  EXPECT_EQ(heard, 0);
}

TEST(AppHandle, ListenerMayEmitAgainWithoutDeadlock) {
  AppHandle app = AppHandle::create();
  int second = 0;
  // The inner emit runs while the outer one is still calling its listeners. If the handle held a
  // non-recursive lock during those calls, this would never return.
  app.listen("first", [&](const nlohmann::json&) { (void)app.emit_all("second", nullptr); });
  app.listen("second", [&](const nlohmann::json&) { ++second; });
  ASSERT_TRUE(app.emit_all("first", nullptr).has_value());
  EXPECT_EQ(second, 1);
}

// The extra is an ordered_json because member order is part of what is checked; the plain json
// type would sort the members by key.
struct PayloadCase {
  const char* what;
  std::optional<std::string> account;
  nlohmann::ordered_json extra;
  const char* expected;  // the payload's text, members in the order the windows receive them
};

TEST(ScopedChangeEvents, PayloadRules) {
  const PayloadCase cases[] = {
      {"no account, null extra", std::nullopt, nullptr, R"({"account_id":null})"},
      {"account given", "a1", nullptr, R"({"account_id":"a1"})"},
      {"extra account_id wins", "a1", {{"account_id", "a2"}}, R"({"account_id":"a2"})"},
      {"extra null account_id wins too", "a1", {{"account_id", nullptr}}, R"({"account_id":null})"},
      {"array extra ignored", "a1", nlohmann::ordered_json::array({1, 2}), R"({"account_id":"a1"})"},
      {"string extra ignored", std::nullopt, "phase", R"({"account_id":null})"},
      {"number extra ignored", std::nullopt, 7, R"({"account_id":null})"},
      {"object members copied", "a1", {{"phase", "complete"}}, R"({"account_id":"a1","phase":"complete"})"},
      {"several members in their order", "a1",
       {{"phase", "mailbox_synced"}, {"folder_id", 12}},
       R"({"account_id":"a1","phase":"mailbox_synced","folder_id":12})"},
      {"an extra account_id keeps the first place", "a1", {{"phase", "complete"}, {"account_id", "a2"}},
       R"({"account_id":"a2","phase":"complete"})"},
  };
  // Compares the serialised text, not the values, so a change of member order fails too. In the
  // last case account_id comes after phase in the extra, yet it keeps its first place and only its
  // value changes to a2.
  for (const auto& c : cases) EXPECT_EQ(scoped_change_payload(c.account, c.extra).dump(), c.expected) << c.what;
  EXPECT_EQ(scoped_change_payload(std::nullopt, nullptr).dump(), R"({"account_id":null})");
}

TEST(ScopedChangeEvents, BroadcastReachesWindowsAndListenersAndNeverFails) {
  AppHandle app = AppHandle::create();
  std::vector<Seen> delivered;
  nlohmann::json heard;
  app.observe_deliveries([&](const EventDelivery& d) { delivered.push_back({d.event, *d.payload, d.window}); });
  app.listen("db:mail_changed", [&](const nlohmann::json& p) { heard = p; });

  // The call gives no result to check, so success shows only in what the observer and the listener
  // received.
  emit_scoped_on_handle_with(app, "mail", std::string("a1"), {{"phase", "complete"}});
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].event, "db:mail_changed");
  // Plain json compares by value here; the member order is covered by the payload cases above.
  nlohmann::json expected{{"account_id", "a1"}, {"phase", "complete"}};
  EXPECT_EQ(delivered[0].payload, expected);
  EXPECT_EQ(heard, expected);

  // A scope that makes an unacceptable event name is dropped silently.
  emit_scoped_on_handle_with(app, "bad scope", std::nullopt, nullptr);
  // The scope would become "db:bad scope_changed", whose space is refused, so the count is still
  // that of the first broadcast.
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_EQ(scoped_change_event_name("calendar_share_invitees"), "db:calendar_share_invitees_changed");
}

}  // namespace
}  // namespace brimlet::platform
