// The answer checks of GraphQL calls as tables, and one call over the scripted network.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/graphql/graphql.h"
#include "rt/runtime.h"
#include "unit/platform_http/scripted_sender.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::platform::graphql {
namespace {

using nlohmann::json;

// Runs made-up answers through graphql_data and check_graphql_ok and compares the data, error key
// and detail that come back. The table tests need no network, since both functions take the answer
// as an argument. Failures of graphql_data pass through failure_of, which reduces them to two
// strings. The last test drives post_graphql_authed through a real client whose sender is a
// ScriptedSender, then reads the recorded request to see what was sent.
struct Failure {
  // Taken from the error's message field, which holds a dotted key in these cases, not prose.
  std::string key;
  std::string detail;
};

std::optional<Failure> failure_of(const std::expected<json, error::IpcError>& result) {
  if (result) return std::nullopt;
  EXPECT_EQ(result.error().code, error::ErrorCode::network);
  return Failure{result.error().message, result.error().detail.value_or("<none>")};
}

TEST(GraphqlAnswer, ErrorsComeBeforeDataAndDataMayBeNull) {
  const std::string no_data = "응답에 'data' 필드 없음 (원문은 debug 로그)";
  const std::string long_message(130, 'm');
  std::string hangul;
  // Each syllable takes three bytes in UTF-8, so this row tells a cut at 120 characters from one
  // at 120 bytes, which would keep only 40 syllables.
  for (int i = 0; i < 130; ++i) hangul += "가";
  std::string hangul_120;
  for (int i = 0; i < 120; ++i) hangul_120 += "가";
  struct Case {
    std::string body;
    std::optional<json> data;
    std::optional<std::string> key;
    std::optional<std::string> detail;
  };
  // json(nullptr) fills the optional with a JSON null, while {} leaves it empty; the loop tells
  // success with null data from an expected failure by that. An errors value of null counts as one
  // error, an empty array as none, and entries without a message are left out of the count: three
  // entries with two messages give 2.
  const std::vector<Case> cases{
      {R"({"data": null})", json(nullptr), {}, {}},
      {R"({"data": {"x": 1}})", json{{"x", 1}}, {}, {}},
      {R"({"data": {"x": 1}, "errors": [{"message": "bad"}]})", {}, "error.platform.graphql.errors",
       "GraphQL errors(1건): bad"},
      {R"({"errors": []})", {}, "error.platform.graphql.errors", "GraphQL errors 0건 (message 필드 없음 — 원문은 debug 로그)"},
      {R"({"errors": null})", {}, "error.platform.graphql.errors", "GraphQL errors 1건 (message 필드 없음 — 원문은 debug 로그)"},
      {R"({"errors": [{"message": "a"}, {"code": 1}, {"message": "b"}]})", {}, "error.platform.graphql.errors",
       "GraphQL errors(2건): a; b"},
      {json{{"errors", {{{"message", long_message}}}}}.dump(), {}, "error.platform.graphql.errors",
       "GraphQL errors(1건): " + std::string(120, 'm')},
      {json{{"errors", {{{"message", hangul}}}}}.dump(), {}, "error.platform.graphql.errors",
       "GraphQL errors(1건): " + hangul_120},
      {R"([1, 2])", {}, "error.platform.graphql.unexpected_shape", no_data},
      {R"({"result": 1})", {}, "error.platform.graphql.unexpected_shape", no_data},
  };
  for (const auto& c : cases) {
    auto result = graphql_data(c.body);
    if (c.data) {
      ASSERT_TRUE(result) << c.body << " " << result.error();
      EXPECT_EQ(*result, *c.data);
      // Success rows leave key and detail empty, so they must not reach the dereferences below.
      continue;
    }
    auto failed = failure_of(result);
    ASSERT_TRUE(failed) << c.body;
    EXPECT_EQ(failed->key, *c.key) << c.body;
    EXPECT_EQ(failed->detail, *c.detail) << c.body;
  }
  auto not_json = failure_of(graphql_data("<html>"));
  ASSERT_TRUE(not_json);
  EXPECT_EQ(not_json->key, "error.platform.graphql.unexpected_shape");
  // Broken JSON shares its key with a missing data field, so only the detail tells them apart.
  EXPECT_NE(not_json->detail, no_data);
}

// Only the JSON boolean true passes: the string "true", the number 1, a missing flag and a null on
// the way to it are refused with the same key and detail.
TEST(GraphqlAnswer, OkFlagMustBeTrueBelowThePath) {
  const std::string failed = "server returned ok=false (op=createSignature — 원문은 debug 로그)";
  struct Case {
    json answer;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {json::parse(R"({"data": {"createSignature": {"ok": true, "id": 7}}})"), true},
           {json::parse(R"({"data": {"createSignature": {"ok": false}}})"), false},
           {json::parse(R"({"data": {"createSignature": {"ok": "true"}}})"), false},
           {json::parse(R"({"data": {"createSignature": {"ok": 1}}})"), false},
           {json::parse(R"({"data": {"createSignature": {}}})"), false},
           {json::parse(R"({"data": {"createSignature": null}})"), false},
           {json::parse(R"({"data": null})"), false},
           {json::parse(R"([])"), false}}) {
    auto result = check_graphql_ok(c.answer, {"createSignature"});
    EXPECT_EQ(result.has_value(), c.ok) << c.answer.dump();
    if (!result) {
      EXPECT_EQ(result.error().message, "error.platform.graphql.op_failed");
      EXPECT_EQ(result.error().detail, failed);
    }
  }
  // The flag under x is true here, so a failure can only come from looking at errors first.
  auto errors_first = check_graphql_ok(json::parse(R"({"errors": [{"message": "no"}], "data": {"x": {"ok": true}}})"),
                                       {"x"});
  ASSERT_FALSE(errors_first);
  EXPECT_EQ(errors_first.error().message, "error.platform.graphql.errors");
}

TEST(GraphqlCall, SendsQueryAndVariablesWithTheTokenAndATwentySecondLimit) {
  rt::Runtime runtime{2};
  // A second request would get the fallback, a 200 with an empty body, so the count below is what
  // shows that one was sent.
  http::testing::ScriptedSender backend({http::testing::Canned{200, {}, R"({"data": {"echo": 1}})"}});
  http::ClientConfig config;
  config.executor = runtime.executor();
  // The sender keeps a pointer to backend, which is therefore declared before the client and
  // destroyed after it.
  config.make_sender = [&]() -> std::expected<http::Sender, std::string> { return backend.sender(); };
  auto client = std::make_shared<http::ZephHttpClient>(std::move(config));
  http::RefreshFn refresh = [](std::string, std::string) -> asio::awaitable<http::RefreshResult> {
    co_return http::RefreshResult("unused");
  };
  auto data = rt::testing::run_on(runtime.executor(),
                                  post_graphql_authed(client, "https://h/graphql", "acc", "tok", "query Echo { echo }",
                                                      nullptr, refresh, std::nullopt, 3, true));
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(*data, (json{{"echo", 1}}));
  const auto sent = backend.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // A null variables argument is still written out, and comparing text also fixes the order of the
  // keys.
  EXPECT_EQ(sent[0].body, R"({"query":"query Echo { echo }","variables":null})");
  EXPECT_EQ(sent[0].timeout, http::Millis(20'000));
  EXPECT_EQ(http::find_header(sent[0].headers, "Authorization"), "JWT tok");
}

}  // namespace
}  // namespace brimlet::platform::graphql
