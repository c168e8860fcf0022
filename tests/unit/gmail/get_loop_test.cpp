// The GET loop against a scripted server on simulated time: what it waits, how often it asks, when it stops, the
// shared permits and budget, cancellation, and the requests the read calls make.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>

#include "gmail/client.h"
#include "rt/semaphore.h"
#include "sim_clock.h"

namespace brimlet::gmail {
namespace {

using namespace std::chrono_literals;
using platform::http::Request;
using platform::http::Response;
using platform::http::TransportError;
using platform::http::TransportErrorKind;
using K = GmailError::Kind;

// The host is never contacted, since serve() answers in place of the network.
constexpr const char* kBase = "https://gmail.test/gmail/v1/users/me";

// One scripted answer: a status with headers and body, or a transport failure; `takes` of simulated time.
struct Answer {
  int status = 200;
  std::string body = "{}";
  platform::http::Headers headers{};
  // When set, it takes precedence over the status, headers and body.
  std::optional<TransportErrorKind> failure{};
  std::chrono::milliseconds takes{0};
};

// A client built here sends its requests to serve(), which records them and plays back the script.
// The client and the server share one simulated clock, so the waits can be compared exactly and
// cost no real time.
class GetLoop : public ::testing::Test {
 protected:
  GetLoop() {
    auto connection = std::make_shared<GmailConnection>();
    connection->base = kBase;
    connection->clock = &clock;
    // The closure holds a plain pointer to the fixture, so a call must not outlive the test that
    // started it.
    connection->send = [this](Request request) { return serve(std::move(request)); };
    this->connection = connection;
  }

  asio::awaitable<std::expected<Response, TransportError>> serve(Request request) {
    const auto arrived = clock.now();
    requests.push_back(request);
    at.push_back(arrived - started);
    // With the script used up, the answer is a 200 with "{}". An unexpected extra request
    // therefore does not break the run but shows up in the number of requests.
    Answer a = script.empty() ? Answer{} : script.front();
    if (!script.empty()) script.pop_front();
    ++in_flight;
    max_in_flight = std::max(max_in_flight, in_flight);
    // The request counts as in flight during this time, which is what makes overlapping calls
    // visible in max_in_flight.
    if (a.takes > 0ms) co_await clock.sleep_for(a.takes);
    --in_flight;
    if (a.failure) co_return std::unexpected(TransportError{*a.failure, "scripted failure"});
    co_return Response::canned(a.status, a.headers, a.body);
  }

  // The start is noted before the task runs, because serve() records arrivals relative to it.
  // Running the task also drives whatever else was spawned on io, such as a delayed cancellation.
  template <typename T>
  T run(asio::awaitable<T> task) {
    started = clock.now();
    return clock.run(io, std::move(task));
  }

  // Permits are shared by account name, so a test that holds or counts them uses an account name
  // of its own.
  GmailClient client(const std::string& account = "acc-loop") { return GmailClient("tok", connection).with_account(account); }
  std::expected<std::string, GmailError> get(const GmailClient& c) {
    return run(c.get_text_q(std::string(kBase) + "/profile", {}));
  }

  asio::io_context io;
  testing::SimClock clock;
  std::shared_ptr<const GmailConnection> connection;
  std::deque<Answer> script;
  std::vector<Request> requests;
  std::vector<rt::Clock::duration> at;  // arrival of each request since the call began
  rt::Clock::time_point started;
  int in_flight = 0, max_in_flight = 0;
};

TEST_F(GetLoop, RateLimitsWaitTheServersDelayExactlyOrStop) {
  // The second request arrives exactly 2 s after the first: the server's delay is not stretched,
  // unlike the client's own backoff. The body "ok" is not JSON, which shows that the loop returns
  // the text undecoded.
  script = {{.status = 429, .body = "slow", .headers = {{"Retry-After", "2"}}}, {.body = "ok"}};
  auto got = get(client());
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, "ok");
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[1], 2s);
  EXPECT_EQ(requests[0].headers.back().value, "Bearer tok");

  // 40 s would end past the 30 s window: no wait, the rate-limit error at once.
  requests.clear();
  at.clear();
  // The answer arrives after 1 s, and 1 s + 40 s = 41 s exceeds the window. The clock must then
  // stand at 1 s, proving that no part of the delay was waited.
  script = {{.status = 429, .body = "slow", .headers = {{"Retry-After", "40"}}, .takes = 1s}};
  got = get(client());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::rate_limited);
  EXPECT_EQ(got.error().message(), "429: [retry_after=40000ms] slow");
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(clock.now() - started, 1s);
}

TEST_F(GetLoop, FiveRateLimitsWithoutDelayRetryFourTimesWithGrowingWaits) {
  // One answer more than the loop may use: the first request and four retries take five, and a
  // sixth request would be noticed.
  for (int i = 0; i < 6; ++i) script.push_back({.status = 429, .body = "x"});
  auto c = client();
  auto got = get(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::rate_limited);
  ASSERT_EQ(at.size(), 5u);
  // The lower bounds are the plain backoff and the upper ones are half as much again. Together the
  // waits stay below 11.25 s, so the count ends the loop and not the 30 s window.
  const std::pair<rt::Clock::duration, rt::Clock::duration> ranges[] = {{500ms, 750ms}, {1s, 1500ms}, {2s, 3s}, {4s, 6s}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto wait = at[i + 1] - at[i];
    EXPECT_GE(wait, ranges[i].first) << i;
    EXPECT_LT(wait, ranges[i].second) << i;
  }
  // The last refusal is counted too, although no retry follows it.
  EXPECT_EQ(c.rate_limit_hits(), 5u);
  // A 403 naming a rate reason is retried the same way; one without is not.
  requests.clear();
  // Assigning the script also discards the sixth answer left over from above.
  script = {{.status = 403, .body = "userRateLimitExceeded"}, {.body = "ok"}};
  EXPECT_TRUE(get(client()));
  EXPECT_EQ(requests.size(), 2u);
  requests.clear();
  script = {{.status = 403, .body = "forbidden"}};
  got = get(client());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::http);
  EXPECT_EQ(requests.size(), 1u);
}

TEST_F(GetLoop, TransientFailuresRetryTwiceThenStop) {
  script = {{.status = 503, .body = "a"}, {.status = 503, .body = "b"}, {.status = 503, .body = "c"}, {.body = "never"}};
  auto got = get(client());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::http);
  // The error handed back belongs to the last answer, not to the first.
  EXPECT_EQ(got.error().message(), "c");
  ASSERT_EQ(at.size(), 3u);
  EXPECT_EQ(at[1], 500ms);
  // The waits are 500 ms and then 1 s, without a random part, so the arrivals can be compared
  // exactly.
  EXPECT_EQ(at[2], 1500ms);

  // Which failures are retried at all.
  struct Case {
    Answer first;
    std::size_t requests;
    // Compared only for failures that end the call after one request; in the rows with two
    // requests the retry succeeds and the kind is not looked at.
    K kind;
  } cases[] = {
      {{.failure = TransportErrorKind::connect}, 1, K::transport},
      {{.failure = TransportErrorKind::other}, 2, K::transport},  // reset once connected: retried, then "ok"
      {{.failure = TransportErrorKind::timeout}, 2, K::transport},
      {{.status = 401}, 1, K::auth},
      {{.status = 404}, 1, K::not_found},
      {{.status = 410, .body = "gone"}, 1, K::http},
      {{.status = 200, .body = ""}, 1, K::parse},  // an empty 200 is never retried
  };
  for (const auto& c : cases) {
    requests.clear();
    script = {c.first, {.body = "ok"}};
    auto r = get(client());
    EXPECT_EQ(requests.size(), c.requests);
    const bool answered_empty = !c.first.failure && c.first.status == 200;
    if (answered_empty) {
      // The loop hands back the body; decoding it is where the empty text fails.
      ASSERT_TRUE(r);
      auto decoded = parse::decode_as<GmailProfile>(*r);
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind(), K::parse);
    } else if (c.requests == 1) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind) << r.error().display();
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST_F(GetLoop, TransientRetriesStopAtTheTenSecondWindow) {
  // Each failure takes 6 s: the first retry is made (6.5 s in), the second would start past 10 s.
  script = {{.status = 502, .takes = 6s}, {.status = 502, .takes = 6s}, {.body = "never"}};
  auto got = get(client());
  ASSERT_FALSE(got);
  // The second failure comes at 6 + 0.5 + 6 = 12.5 s. The count would still allow another retry,
  // so it is the window that ends the call.
  EXPECT_EQ(requests.size(), 2u);
}

// The budget is shared through the pointer and limits transient retries in addition to the count
// and the window of each call. Rate retries take nothing from it.
TEST_F(GetLoop, AnEmptyBudgetEndsTransientRetriesButNotRateRetries) {
  auto budget = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto c = client().with_retry_budget(budget);
  script = {{.status = 502, .body = "bad"}, {.body = "ok"}};
  auto got = run(c.get_text_q(std::string(kBase) + "/profile", {}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status(), 502);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(clock.now() - started, 500ms);  // the wait was made, the retry refused
  requests.clear();
  script = {{.status = 429, .headers = {{"Retry-After", "1"}}}, {.body = "ok"}};
  got = run(c.get_text_q(std::string(kBase) + "/profile", {}));
  EXPECT_TRUE(got);
  EXPECT_EQ(requests.size(), 2u);
  // A budget of one serves one transient retry across every client sharing it.
  budget->store(1);
  requests.clear();
  // The first call spends the single retry on its 500 and gets "ok". The second, from another
  // client with the same budget, receives a 500 and finds nothing left, so the last answer is not
  // used.
  script = {{.status = 500}, {.body = "ok"}, {.status = 500}, {.body = "ok"}};
  EXPECT_TRUE(run(c.get_text_q(std::string(kBase) + "/profile", {})));
  EXPECT_FALSE(run(client().with_retry_budget(budget).get_text_q(std::string(kBase) + "/profile", {})));
  EXPECT_EQ(budget->load(), 0u);
}

// Runs the calls side by side and reports which ones succeeded, in the order they were given,
// whatever order they finish in.
asio::awaitable<std::vector<bool>> all_of(std::vector<asio::awaitable<std::expected<std::string, GmailError>>> calls) {
  auto executor = co_await asio::this_coro::executor;
  auto results = std::make_shared<std::vector<bool>>(calls.size());
  // Starts without permits and serves as a countdown: a finished call releases one, and acquiring
  // as many as there are calls waits for the last of them.
  auto left = std::make_shared<rt::Semaphore>(0);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // What the coroutine needs is passed as parameters, which its frame keeps. The closure itself
    // is gone at the end of the loop pass, so captures would dangle while the call is still
    // running.
    auto one = [](asio::awaitable<std::expected<std::string, GmailError>> call, std::shared_ptr<std::vector<bool>> out,
                  std::size_t k, std::shared_ptr<rt::Semaphore> done) -> asio::awaitable<void> {
      auto r = co_await std::move(call);
      (*out)[k] = r.has_value();
      // Released after the result is stored, so the waiting side does not read an unfinished
      // entry.
      done->release();
    };
    asio::co_spawn(executor, one(std::move(calls[i]), results, i, left), asio::detached);
  }
  auto all = co_await left->acquire(calls.size());
  all.forget();
  co_return *results;
}

// The limit belongs to the account, not to the client object or its token. Ten calls of 1 s from
// two clients run as 4, 4 and 2 and take 3 s; separate limits would show eight requests at once.
TEST_F(GetLoop, ClientsOfOneAccountShareFourPermits) {
  for (int i = 0; i < 10; ++i) script.push_back({.body = "ok", .takes = 1s});
  auto a = client("acc-shared");
  auto b = GmailClient("other-token", connection).with_account("acc-shared");
  std::vector<asio::awaitable<std::expected<std::string, GmailError>>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(a.get_text_q(std::string(kBase) + "/profile", {}));
  for (int i = 0; i < 5; ++i) calls.push_back(b.get_text_q(std::string(kBase) + "/profile", {}));
  auto done = run(all_of(std::move(calls)));
  EXPECT_EQ(std::count(done.begin(), done.end(), true), 10);
  EXPECT_EQ(max_in_flight, 4);
  EXPECT_EQ(clock.now() - started, 3s);  // 4 + 4 + 2
}

TEST_F(GetLoop, CancellingWhileWaitingForAPermitSendsNothing) {
  auto permits = client::account_get_permits("acc-busy");
  // Takes the account's four permits, so that the call below has to queue before it can send.
  auto held = permits->try_acquire(4);
  ASSERT_TRUE(held);
  rt::CancellationToken token;
  auto c = client("acc-busy").with_cancel(token);
  // The clock and the token are parameters and not captures, so that the coroutine frame holds
  // them across the sleep. The copy of the token cancels the client's one as well.
  auto cancel_later = [](rt::Clock& clock, rt::CancellationToken t) -> asio::awaitable<void> {
    co_await clock.sleep_for(3s);
    t.cancel();
  };
  asio::co_spawn(io, cancel_later(clock, token), asio::detached);
  auto got = get(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::cancelled);
  EXPECT_EQ(got.error().display(), "sync.cancelled: account stopped");
  EXPECT_TRUE(requests.empty());
  // The cancelled waiter must neither keep a permit nor return one it did not get: none are free
  // while they are held here, and exactly four are free afterwards.
  EXPECT_EQ(permits->available(), 0u);
  held.release();
  EXPECT_EQ(permits->available(), 4u);
}

TEST_F(GetLoop, CancellingDuringARateLimitWaitEndsTheCall) {
  rt::CancellationToken token;
  auto c = client().with_cancel(token);
  // The 20 s delay fits the 30 s window, so the loop does start to wait, and the cancellation at 5
  // s has a wait to interrupt.
  script = {{.status = 429, .headers = {{"Retry-After", "20"}}}, {.body = "ok"}};
  auto cancel_later = [](rt::Clock& clock, rt::CancellationToken t) -> asio::awaitable<void> {
    co_await clock.sleep_for(5s);
    t.cancel();
  };
  asio::co_spawn(io, cancel_later(clock, token), asio::detached);
  auto got = get(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::cancelled);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(clock.now() - started, 5s);
}

// The requests are not cleared between the calls, so the indices run on from 0 to 6 and also prove
// that each call made one request.
TEST_F(GetLoop, ReadCallsAskExactlyAndEncodeIds) {
  auto c = client();
  script = {{.body = R"({"id":"a/b","threadId":"t"})"}};
  auto meta = run(c.get_message_metadata("a/b?c"));
  ASSERT_TRUE(meta) << meta.error().display();
  EXPECT_EQ(requests[0].method, "GET");
  // The slash and question mark of the id are escaped, so the id can neither add a path segment
  // nor begin the query early.
  EXPECT_EQ(requests[0].url,
            std::string(kBase) + "/messages/a%2Fb%3Fc?format=metadata&metadataHeaders=From&metadataHeaders=To"
                                 "&metadataHeaders=Cc&metadataHeaders=Bcc&metadataHeaders=Subject&metadataHeaders=Date"
                                 "&metadataHeaders=Message-ID&metadataHeaders=In-Reply-To&metadataHeaders=References"
                                 "&metadataHeaders=Reply-To&metadataHeaders=Importance&metadataHeaders=X-Priority");
  // The answers are used up in order by the four calls that follow, so moving a call means moving
  // its answer.
  script = {{.body = "{}"}, {.body = "{}"}, {.body = R"({"emailAddress":"a@b","historyId":"77"})"},
            {.body = R"({"id":"m","raw":"aGk"})"}};
  EXPECT_TRUE(run(c.list_messages(100, std::nullopt, std::string("newer_than:90d"))));
  // An absent page token or search text leaves its parameter out instead of sending it empty.
  EXPECT_EQ(requests[1].url, std::string(kBase) + "/messages?maxResults=100&includeSpamTrash=true&q=newer_than%3A90d");
  EXPECT_TRUE(run(c.list_messages(500, std::string("p 2"), std::nullopt)));
  // The space in the page token becomes "+" because it stands in the query; the one in the label
  // id below becomes "%20" because it stands in the path.
  EXPECT_EQ(requests[2].url, std::string(kBase) + "/messages?maxResults=500&includeSpamTrash=true&pageToken=p+2");
  auto profile = run(c.get_profile());
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->history_id, "77");
  EXPECT_EQ(requests[3].url, std::string(kBase) + "/profile");
  auto raw = run(c.get_message_raw("m"));
  ASSERT_TRUE(raw);
  EXPECT_EQ(requests[4].url, std::string(kBase) + "/messages/m?format=raw");

  script = {{.status = 404}};
  auto gone = run(c.delete_status(c.path("/drafts/", "r-1")));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), std::string("404 not found: ") + kBase + "/drafts/r-1");
  EXPECT_EQ(requests[5].method, "DELETE");
  // A 204 has no body. The deletion must judge by the status alone, since decoding an empty text
  // would fail.
  script = {{.status = 204, .body = ""}};
  EXPECT_TRUE(run(c.delete_status(c.path("/labels/", "L 1"))));
  EXPECT_EQ(requests[6].url, std::string(kBase) + "/labels/L%201");
}

// No send function is set, so the calls have to report the set-up error before they reach for it.
// Both a read and a deletion are tried, and both give a local error with the stored text.
TEST_F(GetLoop, AClientWithoutItsHttpClientFailsEveryCall) {
  auto broken = std::make_shared<GmailConnection>();
  broken->clock = &clock;
  broken->setup_error = "HTTP client set-up failed: no TLS";
  GmailClient c("tok", broken);
  auto got = run(c.get_profile());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::local);
  EXPECT_EQ(got.error().message(), "HTTP client set-up failed: no TLS");
  auto deleted = run(c.delete_status("https://x/y"));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), K::local);
}

TEST_F(GetLoop, AnOverlongAnswerIsRefusedNotHeld) {
  auto c = client();
  // The body is just 102 bytes and would fit the limit of 1024; the declared length alone is
  // enough for a refusal.
  script = {{.body = std::string(100, ' ') + "{}", .headers = {{"Content-Length", "999999999999"}}}};
  auto got = run(c.get_text_q(std::string(kBase) + "/profile", {}, 1024));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), K::parse);
  // No length is declared in this script, so the limit must also hold for the 2000 bytes that
  // actually arrive.
  script = {{.body = std::string(2000, ' ')}};
  got = run(c.get_text_q(std::string(kBase) + "/profile", {}, 1024));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("answer too large"), std::string::npos);
}

}  // namespace
}  // namespace brimlet::gmail
