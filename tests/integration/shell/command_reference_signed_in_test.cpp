// The examples of docs/commands.md whose placeholder ids a fresh instance does not hold (it answers NOT_FOUND),
// run on an instance signed in as a user does (the password sign-in through the fake backend, whose provisioning
// names the peers' Radicale as the calendar server): the account's and its calendar's ids put in for the
// placeholders, each answer must be of the shape its section states, and what a create answers must name what it
// made.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>

#include "reference_examples.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers.h"
#include "support/peers_dav_user.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPassword = "mailpw";

// The examples run, in this order: each create and reads of what it made, then reads whose examples take only the
// ids put in. The event's example lies in the month the listing's example asks for.
constexpr const char* kSignedInExamples[] = {"create_event",   "get_event",       "list_events",  "create_todo",
                                             "list_todos_cmd", "create_calendar", "get_account",  "list_accounts",
                                             "list_calendars", "get_sync_status", "list_folders"};

// The example's arguments with every placeholder that `ids` holds put in, as a user replaces them.
Json with_ids(const Json& args, const std::map<std::string, std::string>& ids) {
  std::string text = args.dump();
  for (const auto& [placeholder, id] : ids) {
    const std::string quoted = "\"" + placeholder + "\"";
    for (auto at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at + id.size() + 2))
      text.replace(at, quoted.size(), Json(id).dump());
  }
  return Json::parse(text);
}

bool lists_id(const Json& rows, const std::string& id) {
  return rows.is_array() &&
         std::any_of(rows.begin(), rows.end(), [&](const Json& row) { return row.value("id", "") == id; });
}

TEST(CommandReferenceSignedIn, TheExamplesAnswerThePagesShapesWithTheUsersOwnIds) {
  const auto peers = mail_peers();
  if (!peers) GTEST_SKIP() << "needs the mail_peers fixture";
  auto dav = read_env_file(peers->dir + "/dav.env");
  if (dav.empty()) GTEST_SKIP() << "no DAV peer";
  PeersDavUser user(*peers, std::move(dav), "reference-signed-in", kPassword);
  // What another client keeps there: one calendar of events and to-dos.
  const std::string made = user.curl(
      "-X MKCALENDAR -H 'Content-Type: application/xml' --data-binary '<c:mkcalendar xmlns:d=\"DAV:\" "
      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop><d:displayname>Home</d:displayname>"
      "<c:supported-calendar-component-set><c:comp name=\"VEVENT\"/><c:comp name=\"VTODO\"/>"
      "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>' " +
      user.url("home/"));
  ASSERT_EQ(made, "201");

  FakeZeph fake;
  auto options = password_sign_in_sandbox(fake, *peers, "brimlet-reference-signed", "reference-signed-in-machine");
  options.patience = 30s;
  Sandbox sandbox(options);
  auto instance = start(sandbox, "instance");
  Process events(sandbox, {"events"}, "events");
  ASSERT_TRUE(wait_for_subscription(sandbox, events));
  const Json entry{{"appconfig_id", 7},
                   {"AppServiceHosts", "127.0.0.1"},
                   {"AppServicePort", peers->imaps_port},
                   {"AppCalDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", user.port()}}}};
  const std::string account = sign_in_with_password(sandbox, fake, events, user.email(), kPassword, entry);
  ASSERT_FALSE(account.empty());
  std::string calendar;
  ASSERT_TRUE(eventually([&] {
    const auto listed = call(sandbox, "list_calendars", {{"accountId", account}});
    if (listed.code != 0 || !listed.value.is_array()) return false;
    for (const auto& c : listed.value)
      if (c.value("name", "") == "Home" && c.value("is_sync", false)) calendar = c.value("id", "");
    return !calendar.empty();
  }, 30s)) << "the server's calendar was not listed";

  const auto shapes = reference_shapes();
  const auto examples = reference_examples(reference_page(), shapes);
  std::map<std::string, std::string> ids{{"ACCOUNT_ID", account}, {"CALENDAR_ID", calendar}};
  for (const char* command : kSignedInExamples) {
    SCOPED_TRACE(command);
    const auto example = std::find_if(examples.begin(), examples.end(),
                                      [&](const ReferenceExample& e) { return e.command == command; });
    ASSERT_NE(example, examples.end()) << "the page has no example";
    ASSERT_TRUE(example->shape.has_value()) << "the page states no shape of its answer";
    const auto answered = call(sandbox, command, with_ids(example->args, ids));
    ASSERT_EQ(answered.code, 0) << answered.value.dump();
    if (auto fault = shapes.fault(*example->shape, answered.value)) ADD_FAILURE() << *fault;
    // A create answers the new id: the store holds what it names.
    const std::string command_name = command;
    if (command_name == "create_event") {
      ASSERT_TRUE(answered.value.is_string());
      ids["EVENT_ID"] = answered.value.get<std::string>();
    } else if (command_name == "get_event") {
      EXPECT_EQ(answered.value.value("id", ""), ids["EVENT_ID"]);
      EXPECT_EQ(answered.value.value("summary", ""), "Planning");
    } else if (command_name == "list_events") {
      EXPECT_TRUE(lists_id(answered.value, ids["EVENT_ID"])) << answered.value.dump();
    } else if (command_name == "create_todo") {
      ASSERT_TRUE(answered.value.is_string());
      ids["TODO_ID"] = answered.value.get<std::string>();
    } else if (command_name == "list_todos_cmd") {
      EXPECT_TRUE(lists_id(answered.value, ids["TODO_ID"])) << answered.value.dump();
    } else if (command_name == "create_calendar") {
      ASSERT_TRUE(answered.value.is_string());
      EXPECT_TRUE(lists_id(call(sandbox, "list_calendars", {{"accountId", account}}).value,
                           answered.value.get<std::string>()));
    }
  }
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

}  // namespace
}  // namespace brimlet::testing
