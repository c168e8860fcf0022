// What a 412 on a create means, judged on the server's copy read back. A card create whose answer a kill cut, on a
// server that sets REV and PRODID on every card it stores: after the restart the create meets its own card, which
// differs from the text sent only in what the server set, so it landed (no failure told, the card clean, on the
// server once). A to-do create that meets a copy the program cannot read lists the to-do out of date and sends
// nothing over that copy, as every other path does, where it was once taken for a conflict the server won; so does a
// card create. An event
// edit cut the same way on a server that sets its own PRODID on every calendar it stores: the next edit meets that
// first edit under the server's PRODID, which is ours, and goes over it, where it was once taken for another
// client's copy, the first edit kept and the second told as a conflict. Against the fake backend's DAV side.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "integration/calendar_sync/fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class CreateAfter412 : public FakeDavProgram {
 protected:
  void kill_and_restart() {
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_TRUE(instance->wait(10s));
    fake.clear_scripts();
    instance = testing::start(*sandbox, "instance-after-kill");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events-after-kill");
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
  }
  std::vector<Json> told(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& e : testing::event_lines(*events))
      if (e.value("event", "") == event) out.push_back(e["payload"]);
    return out;
  }
};

TEST_F(CreateAfter412, ACardCreateCutOnAServerThatStampsCardsLandedAndIsNotToldAsFailed) {
  sign_in(true);
  const std::string book = seed_book({{"name", "book"}, {"displayname", "Book"}, {"stamps_cards", true}});
  ASSERT_FALSE(book.empty());
  const auto contacts_sync = [&] { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); };
  const auto cards = [&] { return fake.control("GET", "/__fake/dav/cards/state")["books"]["book"]; };

  // The server stores the card, stamped, and never answers; the program is killed while it waits.
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/cards/user/book/*"}, {{.hang = true, .apply = true}});
  const Json request = {{"address_book_id", book}, {"display_name", "Sora Kim"}, {"fields", Json::array()}};
  const auto created = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  ASSERT_TRUE(eventually([&] { return cards().size() == 1; }, 20s)) << cards().dump();
  const std::string stored = cards().begin().value().value("data", "");
  ASSERT_NE(stored.find("REV:"), std::string::npos) << stored;
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());

  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(contacts_sync().code, 0);
  const auto row = [&](const std::string& what) {
    return q("SELECT " + what + " FROM raw_contacts WHERE id = '" + id + "'");
  };
  EXPECT_TRUE(told("db:contact_sync_failed").empty()) << event_lines();
  ASSERT_EQ(cards().size(), 1u) << cards().dump();
  EXPECT_EQ(row("dirty || ' ' || COALESCE(push_status, '-') || ' ' || COALESCE(etag, '-')"),
            "0 ok " + cards().begin().value().value("etag", ""));
  const auto listed = call(*sandbox, "list_contacts_cmd", {{"accountId", account_id}}).value;
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0].value("display_name", ""), "Sora Kim");
}

TEST_F(CreateAfter412, AToDoCreateThatMeetsAnUnreadableCopyListsItOutOfDate) {
  sign_in();
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars",
                 {{{"name", "work"}, {"displayname", "work"}, {"components", Json::array({"VEVENT", "VTODO"})},
                   {"resources", Json::array()}}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  // Another client's copy took the name first, in a form the program cannot read (its alarm never closes).
  const std::string theirs =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VTODO\r\nSUMMARY:Theirs\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
      "TRIGGER:-PT5M\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"},
              {{.status = 412, .body = std::string("precondition failed")}});
  fake.script(FakeMatch{.method = "GET", .path = "/dav/home/user/work/*"},
              {{.status = 200, .headers = {{"ETag", "\"theirs-1\""}, {"Content-Type", "text/calendar"}}, .body = theirs}});
  const Json request{{"calendar_id", calendar}, {"summary", "Report"}, {"due", "2027-01-05T09:00:00"}, {"priority", 0}};
  const auto created = call(*sandbox, "create_todo", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  const auto row = [&](const std::string& what) { return q("SELECT " + what + " FROM todos WHERE id = '" + id + "'"); };
  ASSERT_TRUE(eventually([&] { return row("COALESCE(push_status, '-')") != "-" && row("push_status") != "pending"; },
                         20s));
  EXPECT_EQ(row("summary || ' ' || dirty || ' ' || out_of_date || ' ' || push_status || ' ' || "
                "COALESCE(push_refused_status, '-')"),
            "Report 1 1 failed_refused 412");
  ASSERT_TRUE(eventually([&] { return !told("db:calendar_sync_failed").empty(); }, 20s)) << event_lines();
  EXPECT_EQ(told("db:calendar_sync_failed").back().value("status", 0), 412);
}

// The card create meets such a copy too: another client's card took the name first, in a form the program cannot
// read (it ends as no card does). Out of date and held, as for the to-do, never a conflict the server won.
TEST_F(CreateAfter412, ACardCreateThatMeetsAnUnreadableCopyListsItOutOfDate) {
  sign_in(true);
  const std::string book = seed_book({{"name", "book"}, {"displayname", "Book"}});
  ASSERT_FALSE(book.empty());
  const std::string theirs = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:theirs\r\nFN:Theirs\r\nEND:VCALENDAR\r\n";
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/cards/user/book/*"},
              {{.status = 412, .body = std::string("precondition failed")}});
  fake.script(FakeMatch{.method = "GET", .path = "/dav/cards/user/book/*"},
              {{.status = 200, .headers = {{"ETag", "\"theirs-1\""}, {"Content-Type", "text/vcard"}}, .body = theirs}});
  const Json request = {{"address_book_id", book}, {"display_name", "Sora Kim"}, {"fields", Json::array()}};
  const auto created = call(*sandbox, "create_contact_cmd", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  const auto row = [&](const std::string& what) {
    return q("SELECT " + what + " FROM raw_contacts WHERE id = '" + id + "'");
  };
  ASSERT_TRUE(eventually([&] { return row("COALESCE(push_status, '-')") != "-" && row("push_status") != "pending"; },
                         20s));
  EXPECT_EQ(row("display_name || ' ' || dirty || ' ' || out_of_date || ' ' || push_status || ' ' || "
                "COALESCE(push_refused_status, '-')"),
            "Sora Kim 1 1 failed_refused 412");
  ASSERT_TRUE(eventually([&] { return !told("db:contact_sync_failed").empty(); }, 20s)) << event_lines();
  EXPECT_EQ(told("db:contact_sync_failed").back().value("status", 0), 412);
}

TEST_F(CreateAfter412, AnEventEditGoesOverItsOwnFirstEditThatTheServerGaveItsPRODID) {
  sign_in();
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars",
                 {{{"name", "work"}, {"displayname", "work"}, {"components", Json::array({"VEVENT"})},
                   {"resources", Json::array()}}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  fake.control("POST", "/__fake/dav/rewrite", {{"calendars", Json::array({"PRODID"})}, {"cards", Json::array()}});
  const Json when{{"dtstart", "2027-01-05T09:00:00Z"}, {"dtend", "2027-01-05T10:00:00Z"}, {"all_day", false},
                  {"alarms", Json::array()}, {"attendees", Json::array()}};
  Json request = when;
  request.update({{"calendar_id", calendar}, {"summary", "Draft"}});
  const auto created = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", request}});
  ASSERT_EQ(created.code, 0) << created.value.dump();
  const std::string id = created.value;
  const auto row = [&](const std::string& what) { return q("SELECT " + what + " FROM events WHERE id = '" + id + "'"); };
  ASSERT_TRUE(eventually([&] { return row("push_status") == "ok"; }, 20s)) << event_lines();
  const auto edit = [&](const std::string& summary) {
    Json edited = when;
    edited.update({{"event_id", id}, {"summary", summary}});
    return call(*sandbox, "update_event", {{"accountId", account_id}, {"request", edited}});
  };
  const auto texts = [&] {
    const Json held = server();
    std::string out;
    for (const auto& [name, resource] : held["work"]["resources"].items()) out += resource.value("data", "");
    return out;
  };

  // The server stores the first edit under its own PRODID and never answers; the second is made while it waits.
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"}, {{.hang = true, .apply = true}});
  ASSERT_EQ(edit("First edit").code, 0);
  ASSERT_TRUE(eventually([&] { return texts().find("SUMMARY:First edit\r\n") != std::string::npos; }, 20s)) << texts();
  ASSERT_NE(texts().find("PRODID:-//Fake DAV//Stored//EN"), std::string::npos) << texts();
  ASSERT_EQ(edit("Second edit").code, 0);
  ASSERT_NO_FATAL_FAILURE(kill_and_restart());

  for (int pass = 0; pass < 2; ++pass) ASSERT_EQ(sync().code, 0);
  EXPECT_NE(texts().find("SUMMARY:Second edit\r\n"), std::string::npos) << texts();
  EXPECT_EQ(texts().find("SUMMARY:First edit"), std::string::npos) << texts();
  EXPECT_EQ(row("summary || ' ' || dirty || ' ' || COALESCE(push_status, '-')"), "Second edit 0 ok");
  EXPECT_TRUE(told("db:calendar_sync_failed").empty()) << event_lines();
}

}  // namespace
}  // namespace brimlet::testing
