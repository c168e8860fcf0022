// What a 412 on an event's update means, judged on the server's copy read back: a read that fails or is cut short
// decides nothing (the edit waits, no conflict is told, and it reaches the server once the server answers again);
// a newer copy of another client that cannot be read keeps the event's base version and lists it out of date, and
// neither that edit nor the next is sent over the newer version. The running program against the fake backend's
// DAV side, its answers scripted. And an edit made after a move the server carried out but answered as refused:
// the update meets 412 then 404 at the old address, and the edit follows the event to where the server has it; when
// another client changed it there, the edit meets 412 there and gives way to that copy as a conflict.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kStandupHref = "/dav/home/user/work/standup.ics";

std::string standup_text(const std::string& summary, const std::string& rest = "END:VEVENT\r\n") {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
         "DTSTAMP:20270101T000000Z\r\nDTSTART:20270105T090000Z\r\nDTEND:20270105T093000Z\r\nSUMMARY:" +
         summary + "\r\n" + rest + "END:VCALENDAR\r\n";
}

// The push failures the page was told of, in order.
std::vector<Json> push_failures_told(const Process& events) {
  std::vector<Json> out;
  for (const auto& e : testing::event_lines(events))
    if (e.value("event", "") == "db:calendar_sync_failed" && e["payload"].value("op", "") != "pull")
      out.push_back(e["payload"]);
  return out;
}

class PushAfter412 : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    seed(Json::array({{{"name", "standup.ics"}, {"data", standup_text("Standup")}}}));
    ASSERT_FALSE(switch_on().empty());
    ASSERT_EQ(sync().code, 0);
    event_id = q("SELECT id FROM events WHERE uid = 'standup'");
    ASSERT_FALSE(event_id.empty());
  }
  std::vector<Json> push_failures() const { return push_failures_told(*events); }
  Json shown() const {
    auto got = call(*sandbox, "get_event", {{"eventId", event_id}});
    EXPECT_EQ(got.code, 0) << got.value.dump();
    return got.value;
  }
  std::string on_server() const { return server()["work"]["resources"]["standup.ics"].value("data", ""); }
  int answered_puts() const {
    int n = 0;
    for (const auto& r : fake.journal())
      if (r.method == "PUT" && r.path == kStandupHref && r.status != 0) ++n;
    return n;
  }
  std::string event_id;
};

TEST_F(PushAfter412, AFailedOrCutReadAfterA412DecidesNothingAndTheEditLandsLater) {
  const struct {
    const char* what;
    FakeAnswer read;
  } cases[] = {
      {"the read answered 503", {.status = 503, .body = std::string("busy"), .times = 0}},
      {"the read cut short", {.status = 200, .body = std::string(standup_text("Standup")), .truncate_after = 40, .times = 0}},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mine = "Standup (mine " + std::to_string(++round) + ")";
    const std::size_t failures_before = push_failures().size();
    fake.clear_journal();
    // The update meets a 412 (as when an earlier push of ours landed unanswered), and its copy cannot be read back.
    fake.script(FakeMatch{.method = "PUT", .path = kStandupHref}, {{.status = 412, .body = std::string("precondition")}});
    fake.script(FakeMatch{.method = "GET", .path = kStandupHref}, {c.read});
    const auto edited = retitle_event(event_id, mine);
    ASSERT_EQ(edited.code, 0) << edited.value.dump();
    ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + event_id + "'") == "failed_transient"; }, 30s))
        << q("SELECT push_status FROM events WHERE id = '" + event_id + "'");
    // No conflict: the edit is kept, waiting, and the server's copy was not taken over it.
    Json event = shown();
    EXPECT_EQ(event.value("summary", ""), mine) << event.dump();
    EXPECT_EQ(event["push_status"].value("state", ""), "waiting") << event.dump();
    for (std::size_t i = failures_before; i < push_failures().size(); ++i)
      EXPECT_NE(push_failures()[i].value("status", 0), 412) << push_failures()[i].dump();

    // Once the server answers again, the pass sends it and it is there.
    fake.clear_scripts();
    ASSERT_EQ(sync().code, 0);
    ASSERT_TRUE(eventually([&] { return on_server().find("SUMMARY:" + mine + "\r\n") != std::string::npos; }, 30s))
        << on_server();
    ASSERT_TRUE(eventually([&] { return shown()["push_status"].value("state", "") == "clean"; }, 30s)) << shown().dump();
  }
}

TEST_F(PushAfter412, ANewerCopyThatCannotBeReadIsListedOutOfDateAndNoEditIsSentOverIt) {
  // Another client stores a newer version the program cannot read (its alarm never closed).
  const std::string theirs =
      standup_text("Standup (theirs)", "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VEVENT\r\n");
  seed(Json::array({{{"name", "standup.ics"}, {"data", theirs}}}));
  fake.clear_journal();
  const auto edited = retitle_event(event_id, "Standup (mine)");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return !push_failures().empty(); }, 30s)) << event_lines();
  EXPECT_EQ(push_failures().back().value("status", 0), 412) << push_failures().back().dump();
  EXPECT_EQ(push_failures().back().value("resource_id", ""), event_id);
  ASSERT_TRUE(eventually([&] { return shown()["push_status"].value("out_of_date", false); }, 30s)) << shown().dump();
  Json event = shown();
  EXPECT_EQ(event["push_status"], Json({{"state", "refused"}, {"status", 412}, {"out_of_date", true}})) << event.dump();
  EXPECT_EQ(event.value("summary", ""), "Standup (mine)") << "the edit is kept, not taken for synced";
  EXPECT_EQ(on_server(), theirs);
  // The base version stays: a pass sends nothing of the refused edit, and the next edit goes under that version.
  EXPECT_EQ(q("SELECT COALESCE(last_known_etag, '-') FROM events WHERE id = '" + event_id + "'") != "-", true);
  ASSERT_EQ(sync().code, 0);
  const auto again = retitle_event(event_id, "Standup (mine again)");
  ASSERT_EQ(again.code, 0) << again.value.dump();
  ASSERT_TRUE(eventually([&] { return answered_puts() >= 2; }, 30s));
  for (const auto& r : fake.journal()) {
    if (r.method != "PUT" || r.path != kStandupHref) continue;
    EXPECT_TRUE(r.header("If-Match").has_value()) << "sent without the version it was made on";
    EXPECT_FALSE(r.header("If-None-Match").has_value()) << "sent as a create";
    EXPECT_EQ(r.status, 412);
  }
  EXPECT_EQ(on_server(), theirs);
  ASSERT_TRUE(eventually([&] { return push_failures().size() >= 2; }, 30s)) << event_lines();
  EXPECT_TRUE(shown()["push_status"].value("out_of_date", false)) << shown().dump();
}

class EditAfterMisreadMove : public FakeDavProgram {
 protected:
  void SetUp() override {
    FakeDavProgram::SetUp();
    if (IsSkipped()) return;
    sign_in();
    seed_move_calendars(standup_text("Standup"));
    event_id = q("SELECT id FROM events WHERE uid = 'standup'");
    ASSERT_FALSE(event_id.empty());
    // The server moves the event, but its answer says it refused: the program keeps it where it was.
    fake.script(FakeMatch{.method = "MOVE", .path = "/dav/home/user/from/ev.ics"},
                {{.status = 403, .body = std::string("refused"), .apply = true}});
    auto moved = call(*sandbox, "move_event", {{"request", {{"event_id", event_id}, {"target_calendar_id", target}}}});
    ASSERT_NE(moved.code, 0) << moved.value.dump();
    fake.clear_scripts();
    ASSERT_EQ(server()["from"]["resources"].size(), 0u);
    ASSERT_EQ(server()["to"]["resources"].size(), 1u);
    ASSERT_EQ(q("SELECT calendar_id FROM events WHERE id = '" + event_id + "'"), source);
  }
  std::string at_target() const {
    const auto resources = server()["to"]["resources"];
    return resources.empty() ? std::string() : resources.begin().value().value("data", "");
  }
  std::vector<Json> push_failures() const { return push_failures_told(*events); }
  std::string event_id;
};

TEST_F(EditAfterMisreadMove, TheEditFollowsTheEventToWhereTheServerHasIt) {
  const auto edited = retitle_event(event_id, "Standup (mine)");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT calendar_id FROM events WHERE id = '" + event_id + "'") == target; }, 30s))
      << q("SELECT calendar_id || ' ' || COALESCE(push_status, '-') FROM events WHERE id = '" + event_id + "'");
  ASSERT_EQ(sync().code, 0);
  ASSERT_TRUE(eventually([&] { return at_target().find("SUMMARY:Standup (mine)\r\n") != std::string::npos; }, 30s))
      << at_target();
  EXPECT_EQ(server()["from"]["resources"].size(), 0u);
  ASSERT_TRUE(eventually([&] { return q("SELECT dirty FROM events WHERE id = '" + event_id + "'") == "0"; }, 30s));
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'standup'"), "1") << "listed once";
  for (const auto& f : push_failures()) EXPECT_NE(f.value("status", 0), 412) << f.dump();
}

TEST_F(EditAfterMisreadMove, AnotherClientsCopyAtTheNewPlaceIsNotOverwrittenAndTheEditGivesWayToIt) {
  // Another client changed the moved event before our edit went out.
  const std::string theirs = standup_text("Standup (theirs)");
  const std::string name = server()["to"]["resources"].begin().key();
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars", {{{"name", "from"}, {"displayname", "From"}, {"resources", Json::array()}},
                               {{"name", "to"}, {"displayname", "To"},
                                {"resources", Json::array({{{"name", name}, {"data", theirs}}})}}}}});
  const auto edited = retitle_event(event_id, "Standup (mine)");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT calendar_id FROM events WHERE id = '" + event_id + "'") == target; }, 30s))
      << q("SELECT calendar_id || ' ' || COALESCE(push_status, '-') FROM events WHERE id = '" + event_id + "'");
  // The pass sends the edit where the event went.
  ASSERT_EQ(sync().code, 0);
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : push_failures())
      if (f.value("status", 0) == 412) return true;
    return false;
  }, 30s)) << event_lines();
  for (const auto& f : push_failures()) EXPECT_EQ(f.value("resource_id", ""), event_id) << f.dump();
  EXPECT_EQ(at_target(), theirs);
  ASSERT_EQ(sync().code, 0);
  EXPECT_EQ(at_target(), theirs);
  // The item is listed once, where it went, as the other client left it.
  EXPECT_EQ(q("SELECT COUNT(*) || ' ' || SUM(dirty) || ' ' || summary || ' ' || (calendar_id = '" + target +
              "') FROM events WHERE uid = 'standup'"),
            "1 0 Standup (theirs) 1");
}

}  // namespace
}  // namespace brimlet::testing
