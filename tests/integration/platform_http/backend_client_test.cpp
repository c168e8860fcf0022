// The backend client against the fake backend over real HTTPS: retries and their sleeps, the cool-down after 429,
// token renewal after 401 with one renewal per account, redirects that keep credentials on their origin, time
// limits, and multipart uploads streamed from disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/http/client.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/fake_zeph.h"
#include "support/process_memory.h"
#include "support/loopback.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::platform::http {
namespace {

using namespace std::chrono_literals;
using error::ErrorCode;
using rt::testing::eventually;
using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeZeph;

// A renewal that answers after `delay` with `token`; its calls are counted and timed.
struct Renewal {
  // The delay sets how long a 401 answer stays unresolved, so the tests raise it when other calls
  // have to arrive during a renewal and lower it to 10 ms when nothing has to overlap.
  explicit Renewal(std::string t, std::chrono::milliseconds d = std::chrono::milliseconds(300))
      : token(std::move(t)), delay(d) {}
  std::string token;
  std::chrono::milliseconds delay{300};
  std::atomic<int> calls{0};
  std::atomic<int> running{0};
  std::atomic<int> most_running{0};
  // Goes up after `running` has gone down, so a poll that sees it at 1 knows that one renewal body
  // has run through its sleep.
  std::atomic<int> finished{0};

  // The coroutine holds a plain pointer, so the Renewal has to outlive the sleep below, even when
  // the call that asked for the renewal has been dropped in the meantime.
  static asio::awaitable<RefreshResult> run(Renewal* self) {
    const int now = ++self->running;
    // Keeps a maximum without a lock. A failed exchange reloads `seen`, so the loop ends either
    // when `now` is stored or when another renewal has already stored as much. With one renewal
    // running and a second starting, `now` is 2 and `seen` is 1, and 2 is stored.
    int seen = self->most_running.load();
    while (now > seen && !self->most_running.compare_exchange_weak(seen, now)) {
    }
    // `running` stays raised across this suspension, which is what lets a test observe two
    // renewals at the same time.
    co_await rt::system_clock().sleep_for(self->delay);
    --self->running;
    ++self->finished;
    co_return RefreshResult(self->token);
  }
  // The two string arguments are ignored: the answer depends on the Renewal alone. `calls` is
  // raised when the function is called, whereas the body of `run` starts once its awaitable is
  // awaited. The returned function captures `this` and must not outlive the object.
  RefreshFn fn() {
    return [this](std::string, std::string) {
      ++calls;
      return run(this);
    };
  }
};

// Holds a fake backend, a runtime and a client for one test. `run` gives back the outcome of a
// call, while `start` returns a handle, so that a test can abort a call or watch the fake and the
// renewal while it is in progress.
class BackendClient : public ::testing::Test {
 protected:
  // The fake's CA file goes into the environment before the client is made, so that roots read
  // during its creation include the fake's. The last argument, 1, replaces a value that is already
  // set.
  BackendClient() {
    ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
    ClientConfig config;
    config.executor = runtime.executor();
    client = std::make_shared<ZephHttpClient>(std::move(config));
  }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::testing::run_on(runtime.executor(), std::move(task));
  }
  template <typename T>
  rt::TaskHandle<T> start(asio::awaitable<T> task) {
    return rt::spawn(runtime.executor(), std::move(task));
  }
  std::string url(const std::string& path) { return fake.origin() + path; }

  // ASSERT_FALSE leaves this helper and not the test that called it, so the caller's next lines
  // still run after a failure here. The code and the message key must match exactly; the detail is
  // left to the tests that care about it.
  static void expect_error(const HttpResult& result, ErrorCode code, std::string_view key) {
    ASSERT_FALSE(result.has_value()) << "status " << result->status();
    EXPECT_EQ(result.error().code, code) << result.error();
    EXPECT_EQ(result.error().message, key) << result.error();
  }

  // Members are destroyed in reverse order: the fixture's reference to the client goes first, then
  // the runtime its executor came from, and the fake backend last.
  FakeZeph fake;
  rt::Runtime runtime{4};
  std::shared_ptr<ZephHttpClient> client;
};

// Four attempts are the first request plus three retries. The script supplies a 503 for each of
// them, so no attempt can succeed and end the series early.
TEST_F(BackendClient, ServerErrorsFourTimesGiveFourAttemptsWithGrowingSleeps) {
  fake.script("/v1/echo/flaky", {{.status = 503, .times = 4}});
  auto result = run(client->get(url("/v1/echo/flaky"), GetOptions{}));
  expect_error(result, ErrorCode::network, "error.platform.server.internal");
  EXPECT_EQ(result.error().detail, "HTTP 503 (최대 재시도 3회 초과)");
  const auto seen = fake.journal_for("/v1/echo/flaky");
  ASSERT_EQ(seen.size(), 4u);
  // The windows are 0.2, 0.4 and 0.8 seconds, each give or take a quarter: the sleep doubles and
  // carries some jitter.
  const std::pair<double, double> windows[] = {{0.15, 0.25}, {0.30, 0.50}, {0.60, 1.00}};
  for (std::size_t i = 0; i < 3; ++i) {
    // Measured from the end of one answer to the start of the next request, so the time the fake
    // spends answering is not counted. The slack is small below and larger above, because a busy
    // machine can only lengthen a gap: the first one may be 0.14 to 0.35 seconds.
    const double gap = seen[i + 1].started - seen[i].ended;
    EXPECT_GE(gap, windows[i].first - 0.01) << i;
    EXPECT_LE(gap, windows[i].second + 0.10) << i;
  }
  for (const auto& r : seen) EXPECT_TRUE(r.header("user-agent").value_or("").starts_with("Brimlet/"));
}

// The script holds a single 429, so a request that does reach the server afterwards gets an
// ordinary 200.
TEST_F(BackendClient, TooManyRequestsRefusesThePathUntilRetryAfterHasPassed) {
  fake.script("/v1/echo/limited", {{.status = 429, .headers = {{"Retry-After", "2"}}}});
  expect_error(run(client->get(url("/v1/echo/limited?a=1"), GetOptions{})), ErrorCode::network,
               "error.platform.network.rate_limit_exceeded");
  // The query differs from the first call's, yet the call is refused with the same key: the
  // cool-down belongs to the path without its query.
  expect_error(run(client->get(url("/v1/echo/limited?a=2"), GetOptions{})), ErrorCode::network,
               "error.platform.network.rate_limit_exceeded");
  // One arrival shows two things: the 429 itself was not retried, and the second call was refused
  // before it was sent.
  EXPECT_EQ(fake.journal_for("/v1/echo/limited").size(), 1u);
  // The client had the 429 before this sleep began, so two full seconds from here lie beyond the
  // two seconds of Retry-After.
  std::this_thread::sleep_for(2s);
  auto reopened = run(client->get(url("/v1/echo/limited"), GetOptions{}));
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_EQ(reopened->status(), 200);
  EXPECT_EQ(fake.journal_for("/v1/echo/limited").size(), 2u);
}

// Both pairs belong to the same account, but just the first is expired, so the first request gets
// a 401 and the one carrying the renewed token is accepted.
TEST_F(BackendClient, UnauthorizedRenewsOnceAndRetriesWithTheNewToken) {
  auto old_pair = fake.issue_tokens("alice@example.com");
  auto new_pair = fake.issue_tokens("alice@example.com");
  fake.expire_access(old_pair.access);
  Renewal renewal{new_pair.access};
  auto result = run(
      client->get_authed_with_refresh(url("/v1/authed/me"), "acc", old_pair.access, GetOptions{}, renewal.fn()));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status(), 200);
  const auto seen = fake.journal_for("/v1/authed/me");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "JWT " + old_pair.access);
  EXPECT_EQ(seen[1].header("authorization"), "JWT " + new_pair.access);
  EXPECT_EQ(renewal.calls.load(), 1);
}

TEST_F(BackendClient, TenCallsOfOneAccountShareOneRenewalAndOneToken) {
  auto old_pair = fake.issue_tokens("alice@example.com");
  auto new_pair = fake.issue_tokens("alice@example.com");
  fake.expire_access(old_pair.access);
  // The 800 ms give the ten calls time to get their 401 answers while the one renewal is still
  // running; a renewal that ended too early could be followed by a second.
  Renewal renewal{new_pair.access, 800ms};
  std::vector<rt::TaskHandle<HttpResult>> calls;
  for (int i = 0; i < 10; ++i)
    calls.push_back(start(client->get_authed_with_refresh(url("/v1/authed/ten/" + std::to_string(i)), "acc",
                                                          old_pair.access, GetOptions{}, renewal.fn())));
  for (auto& call : calls) {
    auto result = run(call.join());
    // Two layers are checked: the outer one is empty when the task was aborted, the inner one
    // holds the error when the HTTP call failed.
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((*result)->status(), 200);
  }
  EXPECT_EQ(renewal.calls.load(), 1);
  // Counts requests by the token they carry and not by path, so it shows that each of the ten
  // calls was repeated with the shared token, whatever number went out with the old one.
  int renewed = 0;
  for (const auto& r : fake.journal()) {
    if (r.header("authorization") == "JWT " + new_pair.access) ++renewed;
  }
  EXPECT_EQ(renewed, 10);
}

TEST_F(BackendClient, TwoAccountsRenewInParallel) {
  auto a = fake.issue_tokens("a@example.com");
  auto b = fake.issue_tokens("b@example.com");
  auto a2 = fake.issue_tokens("a@example.com");
  auto b2 = fake.issue_tokens("b@example.com");
  fake.expire_access(a.access);
  fake.expire_access(b.access);
  Renewal renew_a{a2.access, 600ms};
  Renewal renew_b{b2.access, 600ms};
  // Set as soon as one poll finds both renewals in their sleep. If renewals waited for each other
  // across accounts, the first would finish without that ever being seen.
  std::atomic<int> overlap{0};
  auto first = start(client->get_authed_with_refresh(url("/v1/authed/a"), "a", a.access, GetOptions{}, renew_a.fn()));
  auto second = start(client->get_authed_with_refresh(url("/v1/authed/b"), "b", b.access, GetOptions{}, renew_b.fn()));
  ASSERT_TRUE(eventually([&] {
    if (renew_a.running.load() == 1 && renew_b.running.load() == 1) overlap = 1;
    // Ends without an overlap only once a renewal has run to its end: between the call and the start of its body
    // a renewal is counted as called but not yet as running.
    return overlap.load() == 1 || renew_a.finished.load() == 1;
  }));
  EXPECT_EQ(overlap.load(), 1);
  EXPECT_TRUE(run(first.join()).value());
  EXPECT_TRUE(run(second.join()).value());
}

// The order of the steps matters: the first call must own the renewal and the second must be
// waiting on it before the first is aborted. The renewal's full second leaves room for both.
TEST_F(BackendClient, ALeaderWhoseCallerIsDroppedStillServesItsFollowers) {
  auto old_pair = fake.issue_tokens("alice@example.com");
  auto new_pair = fake.issue_tokens("alice@example.com");
  fake.expire_access(old_pair.access);
  Renewal renewal{new_pair.access, 1000ms};
  auto leader = start(
      client->get_authed_with_refresh(url("/v1/authed/lead"), "acc", old_pair.access, GetOptions{}, renewal.fn()));
  // Once the renewal has been called, the first call is the leader, and the call started next can
  // join it as a follower.
  ASSERT_TRUE(eventually([&] { return renewal.calls.load() == 1; }));
  auto follower = start(
      client->get_authed_with_refresh(url("/v1/authed/follow"), "acc", old_pair.access, GetOptions{}, renewal.fn()));
  // Aborting before the follower is registered would test a fresh renewal instead of one taken
  // over from a dropped caller.
  ASSERT_TRUE(eventually([&] { return client->refresh_gate().followers("acc") == 1; }));
  leader.abort();
  // An aborted task joins without a value, which shows that the leader really ended before its
  // request was answered.
  EXPECT_FALSE(run(leader.join()).has_value());
  auto result = run(follower.join());
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->status(), 200);
  // Still one: the renewal survived its caller, and the follower did not start another.
  EXPECT_EQ(renewal.calls.load(), 1);
  // Polled, because the gate may drop its entry a little after the follower has its answer.
  EXPECT_TRUE(eventually([&] { return client->refresh_gate().in_flight() == 0; }));
}

TEST_F(BackendClient, RenewalsThatCannotHelp) {
  auto pair = fake.issue_tokens("alice@example.com");
  fake.expire_access(pair.access);
  // The renewal returns the very token that was refused. Sending it again could not help, so the
  // call fails after one request.
  Renewal same{pair.access, 10ms};
  expect_error(run(client->get_authed_with_refresh(url("/v1/authed/same"), "acc", pair.access, GetOptions{}, same.fn())),
               ErrorCode::auth, "error.platform.auth.refresh_failed");
  EXPECT_EQ(fake.journal_for("/v1/authed/same").size(), 1u);

  auto other = fake.issue_tokens("alice@example.com");
  // Both the first request and its repeat get a 401, whatever token they carry. The call must then
  // give up as expired after one renewal and not go round again.
  fake.script("/v1/authed/twice", {{.status = 401, .times = 2}});
  Renewal fresh{other.access, 10ms};
  expect_error(
      run(client->get_authed_with_refresh(url("/v1/authed/twice"), "acc", pair.access, GetOptions{}, fresh.fn())),
      ErrorCode::auth, "error.platform.auth.expired");
  EXPECT_EQ(fake.journal_for("/v1/authed/twice").size(), 2u);
  EXPECT_EQ(fresh.calls.load(), 1);
}

TEST_F(BackendClient, CrossOriginRedirectsLeaveAuthorizationBehindAndHttpIsRefused) {
  auto pair = fake.issue_tokens("alice@example.com");
  // `{other}` stands for a second origin of the fake and `{plain}`, further down, for its listener
  // without TLS.
  fake.script("/v1/echo/away", {{.status = 302, .redirect = "{other}/v1/echo/landed"}});
  fake.script("/v1/echo/near", {{.status = 307, .redirect = "/v1/echo/stayed"}});
  // No answer in this test is a 401 to an authorized call, so the renewal is just there to fill
  // the parameter.
  Renewal unused{"x"};
  PostOptions post;
  post.idempotent = true;
  auto away = run(client->post_authed_with_refresh(url("/v1/echo/away"), "acc", pair.access,
                                                   json_body({{"a", 1}}), post, unused.fn()));
  ASSERT_TRUE(away) << away.error();
  EXPECT_EQ(away->status(), 200);
  const auto landed = fake.journal_for("/v1/echo/landed");
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].origin, "other");
  // A 302 turns the POST into a GET, while the 307 below has to repeat the method and the body
  // unchanged.
  EXPECT_EQ(landed[0].method, "GET");
  EXPECT_FALSE(landed[0].header("authorization"));

  auto near = run(client->post_authed_with_refresh(url("/v1/echo/near"), "acc", pair.access, json_body({{"a", 1}}),
                                                   post, unused.fn()));
  ASSERT_TRUE(near) << near.error();
  const auto stayed = fake.journal_for("/v1/echo/stayed");
  ASSERT_EQ(stayed.size(), 1u);
  EXPECT_EQ(stayed[0].method, "POST");
  EXPECT_EQ(stayed[0].body, R"({"a":1})");
  EXPECT_EQ(stayed[0].header("authorization"), "JWT " + pair.access);

  // The step from https to http is refused before anything is sent, as the empty journal of the
  // target shows.
  fake.script("/v1/echo/down", {{.status = 302, .redirect = "{plain}/v1/echo/plain"}});
  auto down = run(client->get(url("/v1/echo/down"), GetOptions{}));
  expect_error(down, ErrorCode::network, "error.platform.network.http_status");
  EXPECT_NE(down.error().detail.value_or("").find("non-https"), std::string::npos) << down.error();
  EXPECT_TRUE(fake.journal_for("/v1/echo/plain").empty());
}

TEST_F(BackendClient, TimeLimitsTellReadTimeoutFromConnectFailure) {
  fake.script("/v1/echo/slow", {{.delay = 2s}});
  GetOptions quick;
  quick.timeout = 500ms;
  // Without retries the elapsed time below covers one attempt, not several with sleeps between
  // them.
  quick.max_retries = 0;
  const auto begun = std::chrono::steady_clock::now();
  auto slow = run(client->get(url("/v1/echo/slow"), quick));
  expect_error(slow, ErrorCode::network, "error.platform.network.read_timeout");
  // The bound lies between the 500 ms limit and the 2 s the fake waits, so passing it means that
  // the client gave up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms);

  // Nothing listens on this port, so the connection is refused at once and must be reported under
  // a different key from a server that is slow to answer.
  const int closed = brimlet::testing::closed_port();
  GetOptions once;
  once.max_retries = 0;
  auto refused = run(client->get("https://127.0.0.1:" + std::to_string(closed) + "/v1/x", once));
  expect_error(refused, ErrorCode::network, "error.platform.network.connect_failed");
}

// ---- multipart ----

std::string sparse_file(const std::filesystem::path& dir, std::uint64_t size) {
  const auto path = dir / "big.bin";
  // resize_file needs an existing file, so an empty one is created first. Growing it leaves a hole
  // that reads as zeros, and on file systems with sparse files a gigabyte takes up almost no disk
  // space.
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
  return path.string();
}


// The first PUT gets a 503 and the retry succeeds. A form is used up by sending it, so the client
// has to ask the builder for a new one per attempt: two attempts, two builds.
TEST_F(BackendClient, MultipartRetrySendsTwoIdenticalForms) {
  auto pair = fake.issue_tokens("alice@example.com");
  fake.script(testing::FakeMatch{.method = "PUT", .path = "/v1/authed/upload"}, {{.status = 503}});
  int built = 0;
  FormBuilder builder = [&] {
    ++built;
    Form form;
    form.text("data", R"({"name":"Kim"})").bytes("upload_file", std::string(3000, 'p'), "photo.png", "image/png");
    return form;
  };
  Renewal unused{"x"};
  auto result = run(client->put_multipart_authed_with_refresh(url("/v1/authed/upload"), "acc", pair.access, builder,
                                                              unused.fn(), WriteOptions{}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(built, 2);
  const auto seen = fake.journal_for("/v1/authed/upload");
  ASSERT_EQ(seen.size(), 2u);
  // Compares the parts as the server parsed them, so it does not depend on the boundary text,
  // which may differ from form to form.
  EXPECT_EQ(seen[0].parts, seen[1].parts);
  ASSERT_EQ(seen[0].parts.size(), 2u);
  EXPECT_EQ(seen[0].parts[1]["filename"], "photo.png");
  EXPECT_EQ(seen[0].parts[1]["size"], 3000);
}

class LargeUpload : public BackendClient {
 protected:
  LargeUpload() {
    // The process id keeps test processes that run at the same time out of each other's directory,
    // which the destructor removes with all its contents.
    dir = std::filesystem::temp_directory_path() / ("brimlet-upload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    path = sparse_file(dir, kSize);
  }
  ~LargeUpload() override { std::filesystem::remove_all(dir); }

  // Forms made by one builder share the cancel flag and the progress callback. The builder also
  // captures the fixture for `path`, so it must not be used after the test has ended.
  FormBuilder builder(std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<const UploadProgress> progress) {
    return [this, cancel, progress] {
      Form form;
      FilePart file{path, kSize, cancel, progress};
      form.text("upload_ids", "[\"u1\"]").file("files", file, "big.bin", "application/octet-stream");
      return form;
    };
  }

  // 1,073,741,824 bytes. The shift is done on an unsigned 64-bit value, the type in which file
  // sizes are passed.
  static constexpr std::uint64_t kSize = 1ull << 30;
  std::filesystem::path dir;
  std::string path;
};

TEST_F(LargeUpload, AGigabyteStreamsFromDiskWithSmallMemory) {
  auto pair = fake.issue_tokens("alice@example.com");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  std::atomic<std::uint32_t> last_percent{0};
  auto progress = std::make_shared<const UploadProgress>([&](std::uint32_t p, std::uint64_t) { last_percent = p; });
  WriteOptions options;
  // Declared not repeatable, so the journal must show exactly one upload.
  options.idempotent = false;
  options.timeout = 600s;
  Renewal unused{"x"};
  const auto before = brimlet::testing::resident_bytes();
  auto result = run(client->post_multipart_authed_with_refresh(url("/v1/authed/upload"), "acc", pair.access,
                                                               builder(cancel, progress), unused.fn(), options));
  const auto after = brimlet::testing::resident_bytes();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->status(), 200);
  // AddressSanitizer keeps freed blocks in its quarantine (256 MB by default) before reusing them; a gigabyte held
  // in memory still exceeds the bound.
#if defined(BRIMLET_SANITIZED_PROGRAM)
  constexpr std::uint64_t kQuarantine = 256ull << 20;
#else
  constexpr std::uint64_t kQuarantine = 0;
#endif
  // Both numbers are unsigned: taking away the smaller one gives 0 when memory has shrunk, where
  // `after - before` would wrap to a huge value. The bound is 64 MiB, a sixteenth of the file, or
  // 320 MiB in a sanitized build.
  EXPECT_LT(after - std::min(after, before), (64ull << 20) + kQuarantine);
  EXPECT_EQ(last_percent.load(), 100u);
  const auto seen = fake.journal_for("/v1/authed/upload");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].parts[1]["size"], kSize);
}

TEST_F(LargeUpload, TheCancelFlagStopsTheUpload) {
  auto pair = fake.issue_tokens("alice@example.com");
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto progress = std::make_shared<const UploadProgress>([cancel](std::uint32_t p, std::uint64_t) {
    // Raising the flag from the progress callback ties the cancellation to the upload's own
    // advance and not to a clock. The test is `>=` because the percentage may jump past 5, which
    // is roughly 51 MiB into the file.
    if (p >= 5) cancel->store(true);
  });
  WriteOptions options;
  options.idempotent = false;
  options.timeout = 600s;
  Renewal unused{"x"};
  auto result = run(client->post_multipart_authed_with_refresh(url("/v1/authed/upload"), "acc", pair.access,
                                                               builder(cancel, progress), unused.fn(), options));
  expect_error(result, ErrorCode::network, "error.platform.network.http_status");
  // The detail text, "the upload was cancelled", tells this end apart from other failures under
  // the same key.
  EXPECT_EQ(result.error().detail, "업로드가 취소되었습니다");
}

}  // namespace
}  // namespace brimlet::platform::http
