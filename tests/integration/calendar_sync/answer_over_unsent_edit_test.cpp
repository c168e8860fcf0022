// An invitation the user retitled while the server refused every PUT (the edit waits, unsent), then answered: the
// answer goes over the version the edit was made on, the unsent edit with it, so both reach the server and the row
// is clean; never a create over the server's copy, and the edit never dropped without a word. Against the fake
// backend's DAV side, whose scripts refuse the edit's PUTs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class AnswerOverUnsentEdit : public FakeDavProgram {
 protected:
  // How many events the page heard about the event `id`.
  std::size_t heard_of(const std::string& id) const {
    const std::string named = "\"resource_id\":\"" + id + "\"";
    const std::string lines = event_lines();
    std::size_t count = 0;
    for (auto at = lines.find(named); at != std::string::npos; at = lines.find(named, at + 1)) ++count;
    return count;
  }
  std::string server_text() const {
    const Json held = server();
    std::string out;
    for (const auto& [name, resource] : held["work"]["resources"].items()) out += resource.value("data", "");
    return out;
  }
};

TEST_F(AnswerOverUnsentEdit, TheEditWaitingWhenTheAnswerLandsStaysForItsOwnPush) {
  sign_in();
  const std::string people = "ORGANIZER:mailto:boss@corp.test\r\nATTENDEE;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:" +
                             email + "\r\n";
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars",
                 {{{"name", "work"},
                   {"displayname", "work"},
                   {"resources", Json::array({{{"name", "invite.ics"}, {"data", one_event("invite", "Review", people)}}})}}}}});
  ASSERT_FALSE(switch_on().empty());
  const std::string id = q("SELECT id FROM events WHERE uid = 'invite'");
  ASSERT_FALSE(id.empty());

  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"}, {{.status = 503, .body = "busy", .times = 0}});
  const auto shown = call(*sandbox, "get_event", {{"eventId", id}});
  ASSERT_EQ(shown.code, 0) << shown.value.dump();
  const Json edit{{"event_id", id}, {"summary", "Review (my notes)"}, {"dtstart", shown.value["dtstart"]},
                  {"dtend", shown.value["dtend"]}, {"all_day", false}, {"alarms", Json::array()},
                  {"attendees", shown.value["attendees"]}};
  const auto edited = call(*sandbox, "update_event", {{"accountId", account_id}, {"request", edit}});
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") == "failed_transient"; },
                         20s));
  fake.clear_scripts();

  const Json request{{"account_id", account_id}, {"event_id", id}, {"scope", "all"}, {"partstat", "ACCEPTED"}};
  const auto answered = call(*sandbox, "update_attendee_partstat", {{"request", request}});
  ASSERT_EQ(answered.code, 0) << answered.value.dump();
  EXPECT_NE(server_text().find("PARTSTAT=ACCEPTED"), std::string::npos) << server_text();
  EXPECT_NE(server_text().find("SUMMARY:Review (my notes)"), std::string::npos) << server_text();
  EXPECT_EQ(q("SELECT dirty || ' ' || summary FROM events WHERE id = '" + id + "'"), "0 Review (my notes)");

  // A pass after it keeps what the server holds: the edit stays there, or the user hears it lost.
  const std::size_t heard = heard_of(id);
  const auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  const bool reached = server_text().find("SUMMARY:Review (my notes)") != std::string::npos;
  EXPECT_TRUE(reached || eventually([&] { return heard_of(id) > heard; }, 10s)) << server_text() << event_lines();
}

}  // namespace
}  // namespace brimlet::testing
