// The CardDAV create of a new contact against a scripted server: If-None-Match on the PUT, the ETag stamped only
// while the row is unchanged, failures left on the row and told to the windows with the answer's status, and the
// write order handed on to the next push of the same resource.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

#include "../gmail/sim_clock.h"
#include "commands/contacts/background.h"
#include "commands/contacts/put_new_contact.h"
#include "contacts/provider.h"
#include "contacts_fixture.h"

namespace brimlet::commands::contacts {
namespace {

using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;
using test::exec;

asio::awaitable<bool> finished(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return true;
}

struct Answer {
  int status = 201;
  platform::http::Headers headers{};
  std::string body{};
};

class PutNewContact : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    connection = std::make_shared<caldav::client::DavConnection>();
    connection->clock = &clock;
    connection->send = [this](Request request) -> asio::awaitable<std::expected<Response, TransportError>> {
      requests.push_back(request);
      Answer a = script.empty() ? Answer{599} : script.front();
      if (!script.empty()) script.pop_front();
      co_return Response::canned(a.status, a.headers, a.body);
    };
    app.listen("db:contact_sync_failed", [this](const nlohmann::json& p) { failures.push_back(p.dump()); });
    auto done = test::run(brimlet::contacts::provider::insert_contact(
        pool, brimlet::contacts::provider::NewContact{"c", "book", "acc", "u", std::string("C"), {},
                                                      std::string("https://dav.test/b/u.vcf"), std::string("V"), {},
                                                      true}));
    ASSERT_TRUE(done);
    token = q("SELECT updated_at FROM raw_contacts WHERE id = 'c'");
  }
  void push(std::optional<caldav::push_queue::PushTicket> ticket = std::nullopt) {
    caldav::client::DavCredentials creds{"https://dav.test", "a@example.org", caldav::client::BasicAuth{"pw"}};
    clock.run(io, finished(put_new_contact(app, pool, creds, "[test]",
                                           NewContactPush{"c", "https://dav.test/b/u.vcf", vcard, token},
                                           std::move(ticket), connection)));
  }
  std::string state() { return q("SELECT COALESCE(etag, '-') || '|' || COALESCE(push_status, '-') || '|' || dirty FROM raw_contacts"); }

  asio::io_context io;
  gmail::testing::SimClock clock;
  std::shared_ptr<caldav::client::DavConnection> connection;
  std::deque<Answer> script;
  std::vector<Request> requests;
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<std::string> failures;
  std::string token;
  std::string vcard = "V";  // the text the create sends
};

TEST_F(PutNewContact, CreatesWithIfNoneMatchAndStampsTheEtag) {
  script = {{201, {{"ETag", "\"e1\""}}}};
  push();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(platform::http::find_header(requests[0].headers, "If-None-Match").value_or(""), "*");
  EXPECT_EQ(platform::http::find_header(requests[0].headers, "Content-Type").value_or(""), "text/vcard; charset=utf-8");
  EXPECT_EQ(state(), "\"e1\"|ok|0") << "an acknowledged create is clean";
  EXPECT_TRUE(failures.empty());
}

TEST_F(PutNewContact, AnEditDuringThePutKeepsTheEtagOut) {
  script = {{201, {{"ETag", "\"e1\""}}}};
  exec(pool, "UPDATE raw_contacts SET updated_at = 'edited later'");
  push();
  // The newer edit stays unsent and goes on showing a push on its way (its own, queued behind this one).
  EXPECT_EQ(state(), "-|pending|1");
  // The card is on the server now: the edit goes under its ETag, never as a second create (after a restart too).
  EXPECT_EQ(q("SELECT COALESCE(last_known_etag, '-') FROM raw_contacts"), "\"e1\"");
}

TEST_F(PutNewContact, FailuresStayOnTheRowAndReachTheWindows) {
  struct Case {
    std::deque<Answer> script;
    int status;
  } cases[] = {
      // A refused create whose clash is gone by the read is tried again later; one over another card is a conflict.
      {{{412}, {404}}, 0},
      {{{412}, {200, {{"ETag", "\"x\""}}, "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Another\r\nEND:VCARD\r\n"}}, 412},
      {{{401}}, 0},
      {{{500}, {500}, {500}, {500}}, 0},
      // A 500 may mean the card was stored, and another client may move it at any moment: the create goes back to
      // the push rather than out again.
      {{{500}, {200, {{"ETag", "\"x\""}}, "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Ann\r\nEND:VCARD\r\n"}}, 0},
  };
  for (auto& c : cases) {
    failures.clear();
    exec(pool, "UPDATE raw_contacts SET push_status = NULL, etag = NULL");
    script = c.script;
    push();
    EXPECT_EQ(state(), "-|failed_transient|1");
    ASSERT_EQ(failures.size(), 1u);
    const auto event = nlohmann::json::parse(failures[0]);
    EXPECT_EQ(event["contact_id"], "c");
    EXPECT_EQ(event["op"], "create");
    EXPECT_EQ(event["status"], c.status) << event.dump();
    EXPECT_TRUE(event["message"].get<std::string>().starts_with("error.")) << event.dump();
  }
  script = {{503}, {201, {{"ETag", "\"e2\""}}}};
  push();
  EXPECT_EQ(state(), "\"e2\"|ok|0") << "a 503 followed by success is retried by the transport";
}

TEST_F(PutNewContact, TheNextPushOfTheResourceWaitsAndHearsTheOutcome) {
  auto first = caldav::push_queue::reserve("contact:book:u");
  auto second = caldav::push_queue::reserve("contact:book:u");
  script = {{201, {{"ETag", "\"e1\""}}}};
  push(std::move(first));
  auto heard = clock.run(io, second.wait());
  ASSERT_TRUE(std::holds_alternative<caldav::push_queue::Pushed>(heard));
  EXPECT_EQ(std::get<caldav::push_queue::Pushed>(heard).etag, "\"e1\"");
}

// The answer's status decides, whatever its body says: the failure text quotes the body for the log.
TEST_F(PutNewContact, TheStatusDecidesNotTheTextOfTheAnswer) {
  const struct {
    std::deque<Answer> script;
    const char* state;
    int status;
  } cases[] = {
      {{{500, {}, "412 Precondition Failed"}, {500, {}, "412 Precondition Failed"}, {500, {}, "412 Precondition Failed"},
        {500, {}, "412 Precondition Failed"}},
       "-|failed_transient|1", 0},
      // The read after the refusal finds nothing there: no earlier try landed, and the refusal is told.
      {{{422, {}, "HTTP 503 Service Unavailable"}, {404, {}, ""}}, "-|failed_refused|1", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    failures.clear();
    exec(pool, "UPDATE raw_contacts SET push_status = NULL, etag = NULL");
    script = c.script;
    push();
    EXPECT_EQ(state(), c.state);
    ASSERT_EQ(failures.size(), 1u);
    const auto event = nlohmann::json::parse(failures[0]);
    EXPECT_EQ(event["status"], c.status) << event.dump();
  }
}

// A create the server answered without naming a version, the read of it refused, is sent again (the same text) and
// meets another client's card there, or that client's delete: the create had landed, so what they did after it is
// theirs and nothing of the user's was lost. Not answered before, the same copy is a conflict, told.
TEST_F(PutNewContact, ACreateThatLandedFollowsAnotherClientsLaterChangeUntold) {
  vcard = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:C\r\nEND:VCARD\r\n";
  const std::string theirs = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Theirs\r\nEND:VCARD\r\n";
  const Answer their_card{200, {{"ETag", "\"x\""}}, theirs};
  const Answer unavailable{503};
  const struct {
    const char* name;
    bool landed_first;  // the create was answered 204 with no ETag, its read refused, before this send
    std::deque<Answer> script;
    const char* state;  // etag | push_status | dirty | out_of_date
    int told;           // the status told, or -1 for nothing told
  } cases[] = {
      {"not answered before, their card is a conflict", false, {{412}, their_card}, "-|failed_transient|1|0", 412},
      {"a resend meeting 412 over their card", true, {{412}, their_card}, "\"x\"|ok|0|0", -1},
      {"a resend refused for good over their card", true, {{415}, their_card}, "\"x\"|ok|0|0", -1},
      // Their delete: held out of date, for the pull's read to find it gone and drop the row as a delete elsewhere.
      {"a resend refused for good, the card gone", true, {{415}, {404}}, "-|ok|0|1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(pool, "UPDATE raw_contacts SET push_status = NULL, etag = NULL, dirty = 1, out_of_date = 0, vcard_data = '" +
                   vcard + "'");
    token = q("SELECT updated_at FROM raw_contacts WHERE id = 'c'");
    if (c.landed_first) {
      script = {{204}, unavailable, unavailable, unavailable, unavailable};
      push();
    }
    failures.clear();
    script = c.script;
    push();
    EXPECT_EQ(q("SELECT COALESCE(etag, '-') || '|' || COALESCE(push_status, '-') || '|' || dirty || '|' || out_of_date "
                "FROM raw_contacts"),
              c.state);
    if (std::string_view(c.state).starts_with("\"x\"|ok"))
      EXPECT_EQ(q("SELECT vcard_data FROM raw_contacts"), theirs) << "the row holds their card";
    if (c.told < 0) {
      EXPECT_TRUE(failures.empty()) << failures.front();
      continue;
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(failures[0])["status"], c.told);
  }
}

}  // namespace
}  // namespace brimlet::commands::contacts
