// The background sender against the fake crash-report service and its scripted refusals: what counts as taken or
// refused for good (so a record is deleted), what is kept for a later start, Retry-After, and bounds that hold
// when the service is slow, hangs or drops the connection.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "crash_reporting/dsn.h"
#include "crash_reporting/event.h"
#include "crash_reporting/sender.h"
#include "support/fake_zeph.h"

namespace brimlet::crash_reporting {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeMatch;
using testing::FakeZeph;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
const FakeMatch kEnvelopes{.path = "/sentry/*"};

std::string dsn_text(const FakeZeph& fake, const char* key = kKey) {
  return "https://" + std::string(key) + "@" + fake.origin().substr(8) + "/sentry/42";
}

// SSL_CERT_FILE has to name the fake's certificate before the Sender is built and connects. The
// post timeout of 3 s lies between the 800 ms and 5000 ms delays scripted further down, so one
// answer arrives in time and the other does not.
std::unique_ptr<Sender> sender_for(const FakeZeph& fake, const char* key = kKey, std::size_t capacity = 32) {
  ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
  auto dsn = parse_dsn(dsn_text(fake, key));
  EXPECT_TRUE(dsn);
  return std::make_unique<Sender>(SenderOptions{.url = dsn->envelope_url(),
                                                .auth_header = dsn->auth_header("brimlet.native/1"),
                                                .capacity = capacity,
                                                .post_timeout = 3000ms});
}

// The envelope is made with kKey even when the sender is given another key, so in the wrong-key
// test only the auth header differs.
std::string an_envelope(const FakeZeph& fake, const std::string& message) {
  EventBase base{"brimlet-desktop@0.0.1", "prod", "6.1"};
  return envelope(message_event(base, EventLevel::info, message, 1766900000.0), dsn_text(fake));
}

// Turns the sender's callback into a return value. The callback holds `done` by reference, and
// get() does not return before set_value has been called, even after the 15 s check has failed.
PostOutcome post_one(Sender& sender, std::string envelope) {
  std::promise<PostOutcome> done;
  auto outcome = done.get_future();
  EXPECT_TRUE(sender.enqueue(std::move(envelope), [&done](const PostOutcome& o) { done.set_value(o); }));
  EXPECT_EQ(outcome.wait_for(15s), std::future_status::ready);
  return outcome.get();
}

std::size_t kept_events(const FakeZeph& fake) { return fake.control("GET", "/__fake/sentry")["events"].size(); }

TEST(CrashSender, TheServiceKeepsASignedEnvelope) {
  FakeZeph fake;
  auto sender = sender_for(fake);
  auto outcome = post_one(*sender, an_envelope(fake, "hello"));
  EXPECT_EQ(outcome.status, 200);
  EXPECT_TRUE(outcome.settled());
  auto kept = fake.control("GET", "/__fake/sentry")["events"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["event"]["message"]["formatted"], "hello");
  // The project number moves from the end of the DSN into the path: /sentry/42 is posted to
  // /sentry/api/42/envelope/.
  auto journal = fake.journal_for("/sentry/api/42/envelope/");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].header("Content-Type"), "application/x-sentry-envelope");
}

TEST(CrashSender, RefusalsSettleOrKeepAsTheyShould) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    int status;
    // Settled means the record behind the envelope can be deleted: taken (200) or refused for good
    // (401, 403, 413). A 5xx or no answer at all, given as status 0, leaves it for a later try.
    bool settled;
  };
  const Case cases[] = {
      {"401", FakeAnswer{.status = 401, .body = "{}"}, 401, true},
      {"403", FakeAnswer{.status = 403, .body = "{}"}, 403, true},
      {"413", FakeAnswer{.status = 413, .body = "{}"}, 413, true},
      {"500", FakeAnswer{.status = 500, .body = "{}"}, 500, false},
      {"503", FakeAnswer{.status = 503, .body = "{}"}, 503, false},
      {"dropped mid-request", FakeAnswer{.drop = true}, 0, false},
      {"slow but within the limit", FakeAnswer{.delay = 800ms}, 200, true},
      {"slower than the limit", FakeAnswer{.delay = 5000ms}, 0, false},
  };
  FakeZeph fake;
  for (const auto& c : cases) {
    fake.clear_scripts();
    fake.script(kEnvelopes, {c.answer});
    // A new sender for each case, so nothing an earlier answer left in it can hold back the next
    // post.
    auto sender = sender_for(fake);
    auto outcome = post_one(*sender, an_envelope(fake, c.name));
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_EQ(outcome.settled(), c.settled) << c.name;
  }
}

TEST(CrashSender, AWrongKeyIsRefusedByTheService) {
  FakeZeph fake;
  auto sender = sender_for(fake, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(post_one(*sender, an_envelope(fake, "x")).status, 401);
  EXPECT_EQ(kept_events(fake), 0u);
}

TEST(CrashSender, RetryAfterHoldsPostsBackForItsTime) {
  FakeZeph fake;
  fake.script(kEnvelopes, {FakeAnswer{.status = 429, .headers = {{"Retry-After", "2"}}, .body = "{}"}});
  auto sender = sender_for(fake);
  EXPECT_EQ(post_one(*sender, an_envelope(fake, "limited")).status, 429);
  // Answered by the sender itself, without a request, while the 2 s from the 429 run.
  auto held = post_one(*sender, an_envelope(fake, "held"));
  EXPECT_TRUE(held.rate_limited);
  EXPECT_EQ(fake.journal_for("/sentry/api/42/envelope/").size(), 1u);  // the held one never went out
  // Just past the 2 s of Retry-After; the script was used up by the first post, so the service now
  // answers for itself.
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(post_one(*sender, an_envelope(fake, "after")).status, 200);
  EXPECT_EQ(kept_events(fake), 1u);
}

TEST(CrashSender, TheQueueIsBoundedAndAHangingServiceBoundsFlushAndStop) {
  FakeZeph fake;
  fake.script(kEnvelopes, {FakeAnswer{.hang = true, .times = 0}});
  auto sender = sender_for(fake, kKey, 4);
  int taken = 0;
  for (int i = 0; i < 10; ++i) taken += sender->enqueue(an_envelope(fake, "q")) ? 1 : 0;
  EXPECT_LE(taken, 5);  // the queue's four and, at most, the one the thread already took
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(sender->flush(500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
  const auto stopping = std::chrono::steady_clock::now();
  sender->stop();
  // The first post still has about 2.5 s of its 3 s timeout left when stop() begins, so staying
  // under 1.5 s means the post is broken off, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1500ms);
  // A stopped sender takes nothing more, and says so by returning false.
  EXPECT_FALSE(sender->enqueue(an_envelope(fake, "late")));
}

}  // namespace
}  // namespace brimlet::crash_reporting
