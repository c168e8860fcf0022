// How the People client reads refused answers: expired sync tokens, etag conflicts, the fixed texts, the
// duplicate group name in both its forms, and the person wrapped in a photo answer.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gmail/contacts/client.h"

namespace brimlet::gmail::contacts::client {
namespace {

using Kind = GmailError::Kind;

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
    EXPECT_EQ(e.message(), c.message) << c.status << " " << c.body;
  }
}

TEST(PeopleClientRules, WriteRefusalsAndEtagConflicts) {
  const std::string conflict = R"({"error":{"status":"FAILED_PRECONDITION"}})";
  EXPECT_EQ(classify_people_write(400, conflict).kind(), Kind::gone);
  EXPECT_EQ(classify_people_write(400, conflict).message(), "400 etag conflict: " + conflict);
  // A JSON error of another status is no conflict, whatever its message says.
  EXPECT_EQ(classify_people_write(400, R"({"error":{"status":"INVALID_ARGUMENT","message":"FAILED_PRECONDITION"}})").kind(),
            Kind::http);
  EXPECT_EQ(classify_people_write(400, "plain FAILED_PRECONDITION text").kind(), Kind::gone);
  EXPECT_EQ(classify_people_write(401, "x").message(), "401 unauthorized (write)");
  EXPECT_EQ(classify_people_write(404, "nope").message(), "404 not found (write): nope");
}

TEST(PeopleClientRules, DuplicateGroupNames) {
  const std::string exists = R"({"error":{"status":"ALREADY_EXISTS"}})";
  EXPECT_TRUE(is_duplicate_group_name(GmailError::http(409, exists)));
  EXPECT_TRUE(is_duplicate_group_name(GmailError::http(400, "name ALREADY_EXISTS here")));
  EXPECT_FALSE(is_duplicate_group_name(GmailError::http(500, exists)));
  EXPECT_FALSE(is_duplicate_group_name(GmailError::http(400, R"({"error":{"status":"INVALID","message":"ALREADY_EXISTS"}})")));
  EXPECT_FALSE(is_duplicate_group_name(GmailError::of(Kind::gone, "400 etag conflict: " + exists)));
}

TEST(PeopleClientRules, PhotoAnswersUnwrapTheirPerson) {
  using nlohmann::json;
  EXPECT_EQ(unwrap_person(json{{"person", {{"resourceName", "people/c1"}}}}), (json{{"resourceName", "people/c1"}}));
  EXPECT_EQ(unwrap_person(json{{"resourceName", "people/c1"}}), (json{{"resourceName", "people/c1"}}));
  EXPECT_EQ(unwrap_person(json::array({1})), json::array({1}));
  EXPECT_TRUE(is_expired_sync_token("... EXPIRED_SYNC_TOKEN ..."));
  EXPECT_FALSE(is_expired_sync_token("sync token"));
}

}  // namespace
}  // namespace brimlet::gmail::contacts::client
