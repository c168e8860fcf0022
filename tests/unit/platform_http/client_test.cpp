// The backend client over a scripted network and a manual clock: retries and their sleeps, the cool-down after
// 429, the mapping of statuses and transport failures to keyed errors, the token renewal after 401 through the
// per-account gate, the authenticated GET's conditional request, JSON writes and multipart forms per attempt.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/client.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/platform_http/scripted_sender.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::platform::http {
namespace {

using namespace std::chrono_literals;
using error::ErrorCode;
using error::IpcError;
using rt::testing::eventually;
using rt::testing::run_on;
using testing::Answer;
using testing::Canned;
using testing::ScriptedSender;

constexpr const char* kUrl = "https://backend.test/v1/items?page=2";

std::string header(const Request& request, std::string_view name) {
  return std::string(find_header(request.headers, name).value_or("<none>"));
}

// A renewal callback whose calls are counted; each waits `delay` on the manual clock before it answers.
struct Renewals {
  explicit Renewals(rt::ManualClock* c) : clock(c) {}
  rt::ManualClock* clock = nullptr;
  std::chrono::milliseconds delay{0};
  std::function<RefreshResult(const std::string& account)> answer = [](const std::string&) {
    return RefreshResult("new-token");
  };
  std::atomic<int> calls{0};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // account, failed token

  static asio::awaitable<RefreshResult> run(Renewals* self, std::string account) {
    if (self->delay.count() > 0) co_await self->clock->sleep_for(self->delay);
    co_return self->answer(account);
  }

  RefreshFn fn() {
    return [this](std::string account, std::string failed) {
      ++calls;
      {
        std::lock_guard lock(mutex);
        seen.emplace_back(account, failed);
      }
      return run(this, std::move(account));
    };
  }
};

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() { rebuild(); }

  void rebuild(std::function<std::expected<Sender, std::string>()> make_sender = {}) {
    ClientConfig config;
    config.clock = &clock;
    config.executor = runtime.executor();
    config.jitter = [](std::uint64_t max) { return max / 2; };  // sleeps are exactly the delay
    config.make_sender = make_sender ? std::move(make_sender) : [this]() -> std::expected<Sender, std::string> {
      return backend.sender();
    };
    client = std::make_shared<ZephHttpClient>(std::move(config));
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return run_on(runtime.executor(), std::move(task));
  }
  template <typename T>
  rt::TaskHandle<T> start(asio::awaitable<T> task) {
    return rt::spawn(runtime.executor(), std::move(task));
  }

  GetOptions get_options() { return GetOptions{}; }
  WriteOptions write_options(bool idempotent) {
    WriteOptions o;
    o.idempotent = idempotent;
    return o;
  }

  rt::Runtime runtime{4};
  rt::ManualClock clock;
  ScriptedSender backend;
  Renewals renewals{&clock};
  std::shared_ptr<ZephHttpClient> client;
};

void expect_error(const HttpResult& result, ErrorCode code, std::string_view message,
                  std::optional<std::string> detail) {
  ASSERT_FALSE(result.has_value()) << "status " << result->status();
  EXPECT_EQ(result.error().code, code) << result.error();
  EXPECT_EQ(result.error().message, message) << result.error();
  EXPECT_EQ(result.error().detail, detail) << result.error();
}

// ---- the request loop ----

TEST_F(ClientTest, IdempotentServerErrorsRetryWithDoublingSleepsThenFail) {
  backend.script({}, Canned{503, {}, "busy"});
  auto task = start(client->get(kUrl, get_options()));
  for (auto [sent, sleep] : std::vector<std::pair<std::size_t, std::chrono::milliseconds>>{
           {1, 200ms}, {2, 400ms}, {3, 800ms}}) {
    ASSERT_TRUE(eventually([&] { return backend.count() == sent && clock.pending_timers() == 1; }));
    clock.advance(sleep - 1ms);
    EXPECT_EQ(backend.count(), sent);
    clock.advance(1ms);
  }
  auto result = run(task.join());
  ASSERT_TRUE(result.has_value());
  expect_error(*result, ErrorCode::network, "error.platform.server.internal", "HTTP 503 (최대 재시도 3회 초과)");
  EXPECT_EQ(backend.count(), 4u);
  EXPECT_EQ(client->rate_limit().available_permits(), 8u);
}

TEST_F(ClientTest, NonIdempotentPostIsSentOnce) {
  backend.script({Canned{503}, TransportError{TransportErrorKind::connect, "refused"}});
  PostOptions options;
  options.idempotent = false;
  expect_error(run(client->post(kUrl, json_body({{"a", 1}}), options)), ErrorCode::network,
               "error.platform.server.internal", "HTTP 503 (non-idempotent, retry 차단)");
  expect_error(run(client->post(kUrl, json_body({{"a", 1}}), options)), ErrorCode::network,
               "error.platform.network.connect_failed", "refused");
  EXPECT_EQ(backend.count(), 2u);
}

TEST_F(ClientTest, StatusesAndTransportFailuresBecomeKeyedErrors) {
  struct Case {
    Answer answer;
    std::uint32_t max_retries;
    const char* key;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases{
      {Canned{400}, 3, "error.platform.network.http_status", "HTTP 400"},
      {Canned{304}, 3, "error.platform.network.http_status", "HTTP 304"},
      {Canned{401, {}, "nope"}, 3, "error.platform.network.http_status", "HTTP 401"},
      {Canned{500}, 0, "error.platform.server.internal", "HTTP 500 (최대 재시도 0회 초과)"},
      {TransportError{TransportErrorKind::timeout, "timed out"}, 0, "error.platform.network.read_timeout", "timed out"},
      {TransportError{TransportErrorKind::connect, "refused"}, 0, "error.platform.network.connect_failed", "refused"},
      {TransportError{TransportErrorKind::other, "reset"}, 3, "error.platform.network.http_status", "reset"},
  };
  for (const auto& c : cases) {
    backend.script({c.answer});
    GetOptions options;
    options.max_retries = c.max_retries;
    expect_error(run(client->get("https://backend.test/v1/x", options)), ErrorCode::network, c.key, c.detail);
    EXPECT_EQ(backend.count(), 1u) << c.key;
  }
}

TEST_F(ClientTest, TransportFailuresOfIdempotentCallsAreRetried) {
  backend.script({TransportError{TransportErrorKind::timeout, "slow"}, Canned{200, {}, "ok"}});
  auto task = start(client->get(kUrl, get_options()));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(200ms);
  auto result = run(task.join());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->status(), 200);
  EXPECT_EQ(run((*result)->read_all(kDataAnswerLimit)).value(), "ok");
  EXPECT_EQ(backend.count(), 2u);
}

TEST_F(ClientTest, TooManyRequestsClosesThePathUntilRetryAfter) {
  backend.script({Canned{429, {{"Retry-After", "2"}}, "slow down"}});
  expect_error(run(client->get(kUrl, get_options())), ErrorCode::network,
               "error.platform.network.rate_limit_exceeded", "HTTP 429 retry_after=2s");
  // The same path with another query: refused without a request.
  expect_error(run(client->get("https://backend.test/v1/items?page=3", get_options())), ErrorCode::network,
               "error.platform.network.rate_limit_exceeded", "rate-limit cooldown 2s 남음");
  EXPECT_EQ(backend.count(), 1u);
  // Another path is open.
  EXPECT_TRUE(run(client->get("https://backend.test/v1/other", get_options())));
  clock.advance(2s);
  EXPECT_TRUE(run(client->get(kUrl, get_options())));
  EXPECT_EQ(backend.count(), 3u);
}

TEST_F(ClientTest, CallDroppedDuringBackoffGivesItsPermitBack) {
  backend.script({}, Canned{503});
  auto task = start(client->get(kUrl, get_options()));
  ASSERT_TRUE(clock.wait_for_timers(1));
  EXPECT_EQ(client->rate_limit().available_permits(), 7u);
  task.abort();
  auto joined = run(task.join());
  EXPECT_FALSE(joined.has_value());
  EXPECT_TRUE(eventually([&] { return client->rate_limit().available_permits() == 8u; }));
}

TEST_F(ClientTest, PassthroughStatusesComeBackAsAnswers) {
  backend.script({Canned{401, {}, "who"}, Canned{494}});
  PostOptions options;
  options.passthrough_statuses = {401, 494};
  auto first = run(client->post_with_authorization(kUrl, "JWT refresh", json_body({}), options, "acc"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status(), 401);
  EXPECT_EQ(run(first->read_all(kDataAnswerLimit)).value(), "who");
  auto second = run(client->post_with_authorization(kUrl, "JWT refresh", json_body({}), options, "acc"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status(), 494);
  EXPECT_EQ(header(backend.requests()[0], "authorization"), "JWT refresh");
  EXPECT_EQ(header(backend.requests()[0], "content-type"), "application/json");
}

TEST_F(ClientTest, TheAuthenticatedPostHandsBackOnlyTheStatusesItsCallerNames) {
  backend.script({Canned{409, {}, "held"}, Canned{404}});
  PostOptions options;
  options.passthrough_statuses = {409};
  auto held = run(client->post_authed_with_refresh(kUrl, "acc", "tok", json_body({}), options, renewals.fn()));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status(), 409);
  expect_error(run(client->post_authed_with_refresh(kUrl, "acc", "tok", json_body({}), options, renewals.fn())),
               ErrorCode::network, "error.platform.network.http_status", "HTTP 404");
}

TEST_F(ClientTest, UnlistedUnauthorizedOnAnAuthorizationPostIsARefusedRenewal) {
  backend.script({Canned{401}});
  expect_error(run(client->post_with_authorization(kUrl, "JWT refresh", json_body({}), PostOptions{}, "acc")),
               ErrorCode::auth, "error.platform.auth.refresh_failed", std::nullopt);
  EXPECT_EQ(renewals.calls.load(), 0);
}

TEST_F(ClientTest, AFailedTransportBuildFailsTheCallAndIsTriedAgain) {
  int builds = 0;
  rebuild([&]() -> std::expected<Sender, std::string> {
    if (++builds == 1) return std::unexpected(std::string("no TLS"));
    return backend.sender();
  });
  expect_error(run(client->get(kUrl, get_options())), ErrorCode::internal, "error.internal.unknown",
               "HttpTransport 빌드 실패 — 시스템 환경 이상: no TLS");
  EXPECT_TRUE(run(client->get(kUrl, get_options())));
  EXPECT_TRUE(run(client->get(kUrl, get_options())));
  EXPECT_EQ(builds, 2);
}

// ---- authenticated calls and renewal ----

TEST_F(ClientTest, UnauthorizedRenewsOnceAndRetriesWithTheNewToken) {
  backend.script({Canned{401}, Canned{200, {}, "fine"}});
  auto result = run(client->get_authed_with_refresh(kUrl, "acc", "old-token", get_options(), renewals.fn()));
  ASSERT_TRUE(result);
  EXPECT_EQ(run(result->read_all(kDataAnswerLimit)).value(), "fine");
  const auto sent = backend.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(header(sent[0], "Authorization"), "JWT old-token");
  EXPECT_EQ(header(sent[1], "Authorization"), "JWT new-token");
  ASSERT_EQ(renewals.seen.size(), 1u);
  EXPECT_EQ(renewals.seen[0], (std::pair<std::string, std::string>{"acc", "old-token"}));
  EXPECT_EQ(client->refresh_gate().in_flight(), 0u);
}

TEST_F(ClientTest, RenewalOutcomesThatEndTheCall) {
  struct Case {
    std::vector<Answer> answers;
    RefreshResult renewal;
    std::size_t requests;
    ErrorCode code;
    const char* key;
    std::optional<std::string> detail;
  };
  const std::vector<Case> cases{
      {{Canned{401}, Canned{401}}, RefreshResult("new-token"), 2, ErrorCode::auth, "error.platform.auth.expired",
       std::nullopt},
      {{Canned{401}}, RefreshResult("old-token"), 1, ErrorCode::auth, "error.platform.auth.refresh_failed",
       "refresh 결과가 요청에 쓰였던 token 과 동일 — 재시도 무의미"},
      {{Canned{401}}, std::unexpected(IpcError::auth("error.rework.refresh_no_token")), 1, ErrorCode::auth,
       "error.platform.auth.refresh_failed", "[AUTH] error.rework.refresh_no_token"},
      {{Canned{401}}, std::unexpected(IpcError::auth_with_detail("error.platform.auth.refresh_failed", "kept")), 1,
       ErrorCode::auth, "error.platform.auth.refresh_failed", "kept"},
      {{Canned{401}}, std::unexpected(IpcError::network_with_detail("error.platform.network.connect_failed", "x")), 1,
       ErrorCode::network, "error.platform.network.connect_failed", "x"},
      {{Canned{401}, Canned{429, {{"Retry-After", "5"}}}}, RefreshResult("new-token"), 2, ErrorCode::network,
       "error.platform.network.rate_limit_exceeded", "HTTP 429 retry_after=5s"},
  };
  int round = 0;
  for (const auto& c : cases) {
    backend.script(c.answers);
    Renewals local{&clock};
    local.answer = [&](const std::string&) { return c.renewal; };
    const std::string url = "https://backend.test/v1/case/" + std::to_string(round++);
    expect_error(run(client->get_authed_with_refresh(url, "acc", "old-token", get_options(), local.fn())), c.code,
                 c.key, c.detail);
    EXPECT_EQ(backend.count(), c.requests) << c.key;
    EXPECT_EQ(local.calls.load(), 1) << c.key;
  }
  EXPECT_EQ(client->rate_limit().available_permits(), 8u);
}

TEST_F(ClientTest, ServerErrorsInTheSecondRunGetTheFullRetryBudgetAgain) {
  backend.script({Canned{503}, Canned{401}, Canned{503}, Canned{503}, Canned{200}});
  GetOptions options;
  options.max_retries = 2;
  auto task = start(client->get_authed_with_refresh(kUrl, "acc", "old-token", options, renewals.fn()));
  // Exact steps: a longer one could also fire the sleep armed by the attempt it releases.
  for (auto [sent, sleep] : std::vector<std::pair<std::size_t, std::chrono::milliseconds>>{
           {1, 200ms}, {3, 200ms}, {4, 400ms}}) {
    ASSERT_TRUE(eventually([&] { return backend.count() == sent && clock.pending_timers() == 1; })) << sent;
    clock.advance(sleep);
  }
  auto result = run(task.join());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(backend.count(), 5u);
}

TEST_F(ClientTest, TenCallsOfOneAccountShareOneRenewal) {
  renewals.delay = 1s;
  backend.decide = [](const Request& r) -> Answer {
    return header(r, "Authorization") == "JWT old-token" ? Answer(Canned{401}) : Answer(Canned{200});
  };
  std::vector<rt::TaskHandle<HttpResult>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(start(client->get_authed_with_refresh("https://backend.test/v1/n/" + std::to_string(i), "acc",
                                                          "old-token", get_options(), renewals.fn())));
  }
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1 && client->refresh_gate().followers("acc") == 9; }));
  EXPECT_EQ(client->refresh_gate().in_flight(), 1u);
  clock.advance(1s);
  for (auto& call : calls) {
    auto result = run(call.join());
    ASSERT_TRUE(result && *result);
  }
  EXPECT_EQ(renewals.calls.load(), 1);
  const auto sent = backend.requests();
  ASSERT_EQ(sent.size(), 20u);
  for (std::size_t i = 10; i < 20; ++i) EXPECT_EQ(header(sent[i], "Authorization"), "JWT new-token");
  EXPECT_EQ(client->refresh_gate().in_flight(), 0u);
}

TEST_F(ClientTest, TwoAccountsRenewInParallel) {
  renewals.delay = 1s;
  renewals.answer = [](const std::string& account) { return RefreshResult("new-" + account); };
  backend.decide = [](const Request& r) -> Answer {
    return header(r, "Authorization").starts_with("JWT old") ? Answer(Canned{401}) : Answer(Canned{200});
  };
  auto a = start(client->get_authed_with_refresh(kUrl, "a", "old-a", get_options(), renewals.fn()));
  auto b = start(client->get_authed_with_refresh(kUrl, "b", "old-b", get_options(), renewals.fn()));
  // Both renewals wait on the clock at the same time.
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 2; }));
  EXPECT_EQ(client->refresh_gate().in_flight(), 2u);
  clock.advance(1s);
  EXPECT_TRUE(run(a.join()).value());
  EXPECT_TRUE(run(b.join()).value());
  EXPECT_EQ(renewals.calls.load(), 2);
}

TEST_F(ClientTest, ALeaderWhoseCallerIsDroppedStillServesItsFollowers) {
  renewals.delay = 1s;
  backend.decide = [](const Request& r) -> Answer {
    return header(r, "Authorization") == "JWT old-token" ? Answer(Canned{401}) : Answer(Canned{200, {}, "ok"});
  };
  auto leader = start(client->get_authed_with_refresh(kUrl, "acc", "old-token", get_options(), renewals.fn()));
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  auto follower = start(client->get_authed_with_refresh(kUrl, "acc", "old-token", get_options(), renewals.fn()));
  ASSERT_TRUE(eventually([&] { return client->refresh_gate().followers("acc") == 1; }));
  leader.abort();
  EXPECT_FALSE(run(leader.join()).has_value());
  clock.advance(1s);
  auto result = run(follower.join());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->status(), 200);
  EXPECT_EQ(renewals.calls.load(), 1);
  EXPECT_TRUE(eventually([&] { return client->refresh_gate().in_flight() == 0; }));
}

TEST_F(ClientTest, ARenewalThatThrowsFailsLeaderAndFollowers) {
  renewals.delay = 1s;
  renewals.answer = [](const std::string&) -> RefreshResult { throw std::runtime_error("renewal crashed"); };
  backend.script({}, Canned{401});
  auto leader = start(client->get_authed_with_refresh(kUrl, "acc", "old-token", get_options(), renewals.fn()));
  ASSERT_TRUE(eventually([&] { return clock.pending_timers() == 1; }));
  auto follower = start(client->get_authed_with_refresh(kUrl, "acc", "old-token", get_options(), renewals.fn()));
  ASSERT_TRUE(eventually([&] { return client->refresh_gate().followers("acc") == 1; }));
  clock.advance(1s);
  for (auto* task : {&leader, &follower}) {
    auto result = run(task->join());
    ASSERT_TRUE(result);
    expect_error(*result, ErrorCode::network, "error.platform.network.read_timeout", "refresh leader dropped");
  }
  EXPECT_EQ(client->refresh_gate().in_flight(), 0u);
}

TEST_F(ClientTest, InvalidExtraHeadersStopTheCallBeforeAnything) {
  struct Case {
    Header header;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {{"X Bad", "v"}, "헤더 이름 파싱 실패: 'X Bad' — invalid HTTP header name"},
           {{"X-Ok", "a\nb"}, "헤더 값 파싱 실패: 'a\nb' — failed to parse header value"}}) {
    GetOptions get;
    get.extra_headers = {{"X-Fine", "1"}, c.header};
    expect_error(run(client->get_authed_with_refresh(kUrl, "acc", "t", get, renewals.fn())), ErrorCode::network,
                 "error.platform.network.invalid_header", c.detail);
    WriteOptions write;
    write.extra_headers = {c.header};
    int built = 0;
    FormBuilder builder = [&] {
      ++built;
      return Form{};
    };
    expect_error(run(client->post_multipart_authed_with_refresh(kUrl, "acc", "t", builder, renewals.fn(), write)),
                 ErrorCode::network, "error.platform.network.invalid_header", c.detail);
    expect_error(run(client->delete_authed_with_refresh(kUrl, "acc", "t", write, renewals.fn())), ErrorCode::network,
                 "error.platform.network.invalid_header", c.detail);
    EXPECT_EQ(built, 0);
  }
  EXPECT_EQ(backend.count(), 0u);
  EXPECT_DOUBLE_EQ(client->rate_limit().tokens_now(), 40.0);  // no permit was taken
}

// The caller's passthrough statuses hold with a held copy as without one: a 404 that means "no document yet" is an
// answer in both cases, and the 304 joins them.
TEST_F(ClientTest, ConditionalGetSendsOneIfNoneMatchLastAndPasses304BesideTheCallersStatuses) {
  backend.script({Canned{304}, Canned{403}, Canned{404}});
  GetOptions options;
  options.if_none_match = "\"v2\"";
  options.extra_headers = {{"IF-NONE-MATCH", "\"old\""}, {"X-Trace", "1"}};
  options.passthrough_statuses = {403};
  auto not_modified = run(client->get_authed_with_refresh(kUrl, "acc", "t", options, renewals.fn()));
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status(), 304);
  const auto sent = backend.requests()[0].headers;
  EXPECT_EQ(sent, (Headers{{"Authorization", "JWT t"}, {"X-Trace", "1"}, {"If-None-Match", "\"v2\""}}));
  auto listed = run(client->get_authed_with_refresh(kUrl, "acc", "t", options, renewals.fn()));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status(), 403);
  expect_error(run(client->get_authed_with_refresh(kUrl, "acc", "t", options, renewals.fn())), ErrorCode::network,
               "error.platform.network.http_status", "HTTP 404");
}

TEST_F(ClientTest, UnauthorizedListedAsPassthroughIsNotRenewed) {
  backend.script({Canned{401}});
  GetOptions options;
  options.passthrough_statuses = {401};
  auto result = run(client->get_authed_with_refresh(kUrl, "acc", "t", options, renewals.fn()));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status(), 401);
  EXPECT_EQ(renewals.calls.load(), 0);
}

TEST_F(ClientTest, JsonWritesSendTheSameBodyOnEveryAttemptAndDeletePasses404) {
  backend.script({Canned{401}, Canned{500}, Canned{200}, Canned{404}, Canned{404}});
  nlohmann::json doc{{"setting", {{"account", {{"k", "v"}}}, {"version", 3}}}};
  auto task = start(client->put_authed_with_refresh(kUrl, "acc", "old-token", json_body(doc), write_options(true),
                                                    renewals.fn()));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(200ms);
  auto put = run(task.join());
  ASSERT_TRUE(put && *put);
  auto sent = backend.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.body, doc.dump());
    EXPECT_EQ(header(r, "Content-Type"), "application/json");
  }
  EXPECT_EQ(header(sent[2], "Authorization"), "JWT new-token");

  auto deleted = run(client->delete_authed_with_refresh(kUrl, "acc", "new-token", write_options(true), renewals.fn()));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status(), 404);
  const Request del = backend.requests()[3];
  EXPECT_EQ(del.method, "DELETE");
  EXPECT_FALSE(del.body);
  EXPECT_EQ(header(del, "Content-Type"), "<none>");
  expect_error(run(client->put_authed_with_refresh(kUrl, "acc", "new-token", json_body(doc), write_options(true),
                                                   renewals.fn())),
               ErrorCode::network, "error.platform.network.http_status", "HTTP 404");
}

TEST_F(ClientTest, BearerSchemeAndExtraHeadersFollowAuthorizationInOrder) {
  PostOptions options;
  options.auth_scheme = "Bearer ";
  options.extra_headers = {{"Authorization", "second"}, {"Workspace-Id", "42"}};
  options.idempotent = true;
  ASSERT_TRUE(run(client->post_authed_with_refresh(kUrl, "acc", "tok", json_body({{"q", 1}}), options,
                                                   renewals.fn())));
  EXPECT_EQ(backend.requests()[0].headers,
            (Headers{{"Authorization", "Bearer tok"},
                     {"Authorization", "second"},
                     {"Workspace-Id", "42"},
                     {"Content-Type", "application/json"}}));
}

TEST_F(ClientTest, MultipartBuildsANewFormForEveryAttempt) {
  int built = 0;
  FormBuilder builder = [&] {
    ++built;
    Form form;
    form.text("data", R"({"name":"x"})").bytes("upload_file", "PNG", "a.png", "image/png");
    return form;
  };
  backend.script({Canned{503}, Canned{200}});
  auto task = start(client->put_multipart_authed_with_refresh(kUrl, "acc", "t", builder, renewals.fn(),
                                                              write_options(true)));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(200ms);
  ASSERT_TRUE(run(task.join()).value());
  EXPECT_EQ(built, 2);
  const auto sent = backend.requests();
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_TRUE(sent[0].form && sent[1].form);
  ASSERT_EQ(sent[0].form->parts.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[0].form->parts[i].name, sent[1].form->parts[i].name);
    EXPECT_EQ(sent[0].form->parts[i].data, sent[1].form->parts[i].data);
  }

  backend.script({Canned{503}});
  expect_error(run(client->post_multipart_authed_with_refresh(kUrl, "acc", "t", builder, renewals.fn(),
                                                              write_options(false))),
               ErrorCode::network, "error.platform.server.internal", "HTTP 503 (non-idempotent, retry 차단)");
  EXPECT_EQ(built, 3);

  backend.script({Canned{401}, Canned{401}});
  expect_error(run(client->patch_multipart_authed_with_refresh(kUrl, "acc", "t", builder, renewals.fn(),
                                                               write_options(false))),
               ErrorCode::auth, "error.platform.auth.expired", std::nullopt);
  EXPECT_EQ(built, 5);
}

TEST_F(ClientTest, AFailedAnswerBodyIsLoggedFromItsFirst64KiB) {
  auto response = Response::canned(500, {}, std::string(200 * 1024, 'x'));
  auto sample = run(response.read_sample(kLoggedBodyBytes));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->kept.size(), kLoggedBodyBytes);
  EXPECT_EQ(sample->total, 200u * 1024u);
}

}  // namespace
}  // namespace brimlet::platform::http
