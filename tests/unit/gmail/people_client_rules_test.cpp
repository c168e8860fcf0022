// How the People client reads refused answers: expired sync tokens, etag conflicts, the fixed texts, the
// duplicate group name in both its forms, write answers that are not the person written, and the person wrapped in
// a photo answer; the time limit every request carries, and a client that could not be set up sending nothing.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gmail/contacts/client.h"
#include "support/run_sync.h"

namespace brimlet::gmail::contacts::client {
namespace {

using Kind = GmailError::Kind;

// The cases hand a status, a body and a URL straight to classify_people_get, with no request
// behind them. A 400 is split by its body: the JSON reason and the plain sentence both give gone,
// and any other text stays http.
TEST(PeopleClientRules, ReadRefusals) {
  struct Case {
    int status;
    const char* body;
    Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {400, R"({"error":{"details":[{"reason":"EXPIRED_SYNC_TOKEN"}]}})", Kind::gone,
       "400 expired syncToken: https://p/v1/people/me/connections"},
      {400, "Sync token is expired", Kind::gone, "400 expired syncToken: https://p/v1/people/me/connections"},
      {400, "bad request", Kind::http, "bad request"},
      {401, "whatever", Kind::auth, "401 unauthorized: https://p/v1/people/me/connections"},
      {404, "gone", Kind::not_found, "404 not found: https://p/v1/people/me/connections"},
      {500, "boom", Kind::http, "boom"},
  };
  for (const auto& c : cases) {
    const auto e = classify_people_get(c.status, c.body, "https://p/v1/people/me/connections");
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    // Gone, auth and not_found build their message from the URL and drop the body, so "whatever"
    // is not shown; an http error's message is the body itself.
    EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body;
  }
}

TEST(PeopleClientRules, WriteRefusalsAndEtagConflicts) {
  // The same body serves both checks below, since the message must repeat it whole after its
  // prefix, where a refused read names the URL instead.
  const std::string conflict = R"({"error":{"status":"FAILED_PRECONDITION"}})";
  EXPECT_EQ(classify_people_write(400, conflict).kind(), Kind::gone);
  EXPECT_EQ(classify_people_write(400, conflict).message(), "400 etag conflict: " + conflict);
  // A JSON error of another status is no conflict, whatever its message says.
  EXPECT_EQ(classify_people_write(400, R"({"error":{"status":"INVALID_ARGUMENT","message":"FAILED_PRECONDITION"}})").kind(),
            Kind::http);
  // A body that is not JSON is searched as plain text, so the bare word is enough here, while in a
  // JSON error it counts just as the status.
  EXPECT_EQ(classify_people_write(400, "plain FAILED_PRECONDITION text").kind(), Kind::gone);
  // A write's 401 drops its body "x", but its 404 keeps "nope" after the prefix.
  EXPECT_EQ(classify_people_write(401, "x").message(), "401 unauthorized (write)");
  EXPECT_EQ(classify_people_write(404, "nope").message(), "404 not found (write): nope");
}

TEST(PeopleClientRules, DuplicateGroupNames) {
  const std::string exists = R"({"error":{"status":"ALREADY_EXISTS"}})";
  // The status inside a JSON error names the duplicate; the next case finds the word in a plain
  // text body.
  EXPECT_TRUE(is_duplicate_group_name(GmailError::http(409, exists)));
  EXPECT_TRUE(is_duplicate_group_name(GmailError::http(400, "name ALREADY_EXISTS here")));
  // The same body under a 500 is no duplicate: the HTTP status has to fit as well as the text.
  EXPECT_FALSE(is_duplicate_group_name(GmailError::http(500, exists)));
  // This body is JSON, so its status INVALID decides and the word in the message is not searched
  // for.
  EXPECT_FALSE(is_duplicate_group_name(GmailError::http(400, R"({"error":{"status":"INVALID","message":"ALREADY_EXISTS"}})")));
  // The text holds the word, but the error is of kind gone and not http, so an etag conflict is
  // not mistaken for a taken name.
  EXPECT_FALSE(is_duplicate_group_name(GmailError::of(Kind::gone, "400 etag conflict: " + exists)));
}

// A write's answer is the person written only with People's resource name (the one written to, for an update)
// and an etag; a deletion's only when empty or an object.
TEST(PeopleClientRules, AWriteAnswerIsTakenOnlyAsThePersonWritten) {
  using nlohmann::json;
  const struct {
    json answer;
    // With nullopt, as for a new person, a well-formed people name is enough; with a name given
    // the answer must carry that same one, so people/c13 is refused for people/c12.
    std::optional<std::string_view> written;
    bool taken;
  } cases[] = {
      {json{{"resourceName", "people/c12"}, {"etag", "%E"}}, std::nullopt, true},
      {json{{"resourceName", "people/c12"}, {"etag", "%E"}}, "people/c12", true},
      {json{{"resourceName", "people/c13"}, {"etag", "%E"}}, "people/c12", false},
      {json{{"resourceName", "people/c12"}}, std::nullopt, false},
      {json{{"resourceName", "people/c12"}, {"etag", ""}}, std::nullopt, false},
      {json{{"resourceName", "people/c12"}, {"etag", 7}}, std::nullopt, false},
      {json{{"resourceName", "people/"}, {"etag", "%E"}}, std::nullopt, false},
      {json{{"resourceName", "people/c1/x"}, {"etag", "%E"}}, std::nullopt, false},
      {json{{"resourceName", "contactGroups/g1"}, {"etag", "%E"}}, std::nullopt, false},
      {json{{"resourceName", 12}, {"etag", "%E"}}, std::nullopt, false},
      {json::object(), std::nullopt, false},
      {json::array({json{{"resourceName", "people/c12"}, {"etag", "%E"}}}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto checked = check_written_person(c.answer, c.written);
    EXPECT_EQ(checked.has_value(), c.taken) << c.answer.dump();
    // Only a refused answer has an error to read, so the kind is checked inside this branch.
    if (!checked) {
      EXPECT_EQ(checked.error().kind(), Kind::parse) << c.answer.dump();
    }
  }
  // Whitespace alone counts as empty, and an object passes whatever keys it holds.
  for (const char* body : {"", " \r\n", "{}", R"({"unexpected":true})"}) {
    EXPECT_TRUE(check_deleted_answer(body)) << body;
  }
  // The brackets balance, so this is valid JSON nested 300 deep; it must end in the same parse
  // error as the short "[]".
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  for (const std::string& body : {std::string("[]"), std::string("\"done\""), std::string("<html>"), deep}) {
    const auto refused = check_deleted_answer(body);
    ASSERT_FALSE(refused) << body;
    EXPECT_EQ(refused.error().kind(), Kind::parse);
  }
}

TEST(PeopleClientRules, PhotoAnswersUnwrapTheirPerson) {
  using nlohmann::json;
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  // The two lines after show that a bare person and a value that is no object come back unchanged.
  EXPECT_EQ(unwrap_person(json{{"person", {{"resourceName", "people/c1"}}}}), (json{{"resourceName", "people/c1"}}));
  EXPECT_EQ(unwrap_person(json{{"resourceName", "people/c1"}}), (json{{"resourceName", "people/c1"}}));
  EXPECT_EQ(unwrap_person(json::array({1})), json::array({1}));
  // The marker is found anywhere in the text, with no JSON around it; the words "sync token"
  // without a mention of expiry do not count.
  EXPECT_TRUE(is_expired_sync_token("... EXPIRED_SYNC_TOKEN ..."));
  EXPECT_FALSE(is_expired_sync_token("sync token"));
}

using brimlet::testing::run_sync;

// A silent server may hold a request only for its limit: the account's contact lock, and its stop, wait on it.
TEST(PeopleClientRules, EveryRequestCarriesItsTimeLimit) {
  using platform::http::Millis;
  // Declared before the connection, so it outlives the lambda that holds a reference to it.
  std::vector<platform::http::Request> sent;
  auto connection = std::make_shared<GmailConnection>();
  connection->base = "https://p/v1";
  // A coroutine lambda reads its captures through the closure object, not through a copy in its
  // frame, so the closure has to live until the send ends; the connection holds it.
  connection->send = [&sent](platform::http::Request r)
      -> asio::awaitable<std::expected<platform::http::Response, platform::http::TransportError>> {
    sent.push_back(std::move(r));
    // One answer serves all six calls. It has an etag and the name people/c1, which is what a
    // create, and an update of people/c1, ask of their answer.
    co_return platform::http::Response::canned(200, {}, R"({"resourceName":"people/c1","etag":"e"})");
  };
  GooglePeopleClient client("tok", connection);
  (void)run_sync(client.list_connections(std::nullopt, std::nullopt));
  (void)run_sync(client.get_contact("people/c1"));
  (void)run_sync(client.create_contact(nlohmann::json::object()));
  (void)run_sync(client.batch_create_contacts({nlohmann::json::object()}));
  (void)run_sync(client.update_contact("people/c1", nlohmann::json{{"etag", "e"}}));
  (void)run_sync(client.delete_contact("people/c1"));
  // One request for each call, in call order, is what lets the loop below tell them apart by
  // index, so a wrong count stops the test here.
  ASSERT_EQ(sent.size(), 6u);
  const Millis minute = std::chrono::seconds(60), three_minutes = std::chrono::seconds(180);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(sent[i].method + " " + sent[i].url);
    // Index 3 is the batch create, the fourth call above, which is given three minutes; the other
    // five get one.
    EXPECT_EQ(sent[i].timeout, i == 3 ? three_minutes : minute);
  }
}

TEST(PeopleClientRules, AClientThatCouldNotBeSetUpSendsNothing) {
  int sends = 0;
  auto broken = std::make_shared<GmailConnection>();
  broken->setup_error = "HTTP client set-up failed: no TLS";
  // The send function is set and would answer 200, so a count of zero shows that the client
  // stopped before it, not that there was nothing to call.
  broken->send = [&sends](platform::http::Request)
      -> asio::awaitable<std::expected<platform::http::Response, platform::http::TransportError>> {
    ++sends;
    co_return platform::http::Response::canned(200, {}, "{}");
  };
  GooglePeopleClient client("tok", broken);
  auto listed = run_sync(client.list_connections(std::nullopt, std::nullopt));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind(), Kind::local);
  // The set-up error reaches the caller word for word, under kind local.
  EXPECT_EQ(listed.error().message(), "HTTP client set-up failed: no TLS");
  auto made = run_sync(client.create_contact(nlohmann::json::object()));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), Kind::local);
  // Checked after a read and a write, so neither path may go round the set-up error.
  EXPECT_EQ(sends, 0);
}

}  // namespace
}  // namespace brimlet::gmail::contacts::client
