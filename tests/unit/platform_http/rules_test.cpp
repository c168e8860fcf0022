// The plain rules of the backend client, as tables: User-Agent text, header checks, the Retry-After reading and
// the cool-down table, the status and transport decisions of the request loop, the backoff range, libcurl results
// as connect failure / timeout / other, and which redirects are followed.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/cooldown.h"
#include "platform/http/endpoints.h"
#include "platform/http/headers.h"
#include "platform/http/redirect.h"
#include "platform/http/retry.h"
#include "platform/http/transport_error.h"
#include "platform/user_agent.h"
#include "rt/clock.h"

namespace brimlet::platform::http {
namespace {

using namespace std::chrono_literals;

// Calls the client's rule functions directly with tables of inputs and expected results; no
// request is sent. What would vary at run time is passed in: the cool-down table reads a manual
// clock, the backoff takes its jitter as a function, and the status and transport decisions get
// the policy and attempt number as arguments. The cool-down tests are the ones that build up
// state, so the order of their calls and clock steps matters.
TEST(UserAgent, SanitizeKeepsPrintableAsciiWithoutCommentCharacters) {
  struct Case {
    std::string in, out;
  };
  // Dropped characters leave no gap, so a tab inside "Li\tnux" joins the two halves. Parentheses
  // and semicolons go because they delimit the comment part of a User-Agent, and a text with
  // nothing left becomes "unknown".
  for (const auto& c : std::vector<Case>{{"", "unknown"},
                                         {"   ", "unknown"},
                                         {"()", "unknown"},
                                         {" 14.5 (beta); x ", "14.5 beta x"},
                                         {"6.1.0-18-amd64", "6.1.0-18-amd64"},
                                         {"Li\tnux\x01\xc3\xa9", "Linux"},
                                         {" \t a \t ", "a"}}) {
    EXPECT_EQ(user_agent::sanitize(c.in), c.out) << c.in;
  }
}

TEST(UserAgent, OtherOsRowFromNameVersionAndArchitecture) {
  // The version loses its own parentheses, which would otherwise close the comment early.
  EXPECT_EQ(user_agent::compose("2.0.6", "Linux", "6.1.0 (deb)", "x86_64", "curl/7.88"),
            "Brimlet/2.0.6 (Linux 6.1.0 deb; x86_64) DesktopV2 curl/7.88");
  const std::string& text = user_agent::user_agent();
  // The middle depends on the machine running the test, so only the fixed parts are checked.
  EXPECT_TRUE(text.starts_with("Brimlet/")) << text;
  EXPECT_NE(text.find(") DesktopV2 curl/"), std::string::npos) << text;
  EXPECT_EQ(&text, &user_agent::user_agent());  // built once
}

TEST(Headers, ExtraHeaderNamesAndValues) {
  EXPECT_TRUE(is_valid_header_name("X-Workspace-Id"));
  EXPECT_TRUE(is_valid_header_name("authorization"));
  EXPECT_FALSE(is_valid_header_name(""));
  EXPECT_FALSE(is_valid_header_name("X Bad"));
  EXPECT_FALSE(is_valid_header_name("X:Bad"));
  EXPECT_FALSE(is_valid_header_name("Ünï"));
  EXPECT_TRUE(is_valid_header_value("a\tb c"));
  EXPECT_TRUE(is_valid_header_value(""));
  EXPECT_TRUE(is_valid_header_value("caf\xc3\xa9"));
  // A line break inside a value would end the header and let the rest pass as another one.
  EXPECT_FALSE(is_valid_header_value("a\nb"));
  EXPECT_FALSE(is_valid_header_value("a\rb"));
  // The length is given because a plain literal would end at the NUL and test only "a".
  EXPECT_FALSE(is_valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(is_valid_header_value("a\x7f"));
}

// What the readers of outside answers keep of a header: a value with anything but visible ASCII, space and tab is
// dropped whole, and a length only when it is a plain decimal number that fits 64 bits.
TEST(Headers, AnswerValuesAreKeptAsVisibleAsciiAndLengthsAsPlainDecimals) {
  struct Case {
    std::string value;
    std::optional<std::string> visible;
    std::optional<std::uint64_t> length;
  };
  // The largest 64-bit number is kept and the next one is not. Leading zeros do not count towards
  // the size, so 24 digits can still read as 42. A refused length may still be a visible value, as
  // "+5" shows.
  const std::vector<Case> cases = {
      {"0", "0", 0},
      {"1234", "1234", 1234},
      {"18446744073709551615", "18446744073709551615", UINT64_MAX},
      {"18446744073709551616", "18446744073709551616", std::nullopt},
      {"000000000000000000000042", "000000000000000000000042", 42},
      {"", "", std::nullopt},
      {"+5", "+5", std::nullopt},
      {"-1", "-1", std::nullopt},
      {"5 5", "5 5", std::nullopt},
      {"0x10", "0x10", std::nullopt},
      {"text/calendar;\tcharset=utf-8", "text/calendar;\tcharset=utf-8", std::nullopt},
      {"caf\xc3\xa9", std::nullopt, std::nullopt},
      {"12\x7f", std::nullopt, std::nullopt},
      {"12\x01", std::nullopt, std::nullopt},
      {std::string("12\0", 3), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The tested value stands first under an oddly cased name, followed by a valid 7. The lookup
    // must ignore case and take the first match, and a bad first value must not fall through to
    // the 7.
    const Headers headers = {{"Content-Type", "x"}, {"content-LENGTH", c.value}, {"Content-Length", "7"}};
    EXPECT_EQ(visible_header(headers, "Content-Length"), c.visible) << c.value;
    EXPECT_EQ(declared_length(headers), c.length) << c.value;
  }
  EXPECT_EQ(visible_header({}, "ETag"), std::nullopt);
  EXPECT_EQ(declared_length({{"Content-Type", "12"}}), std::nullopt);
}

TEST(Cooldown, RetryAfterReadsWholeSecondsFromOneTo120) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t seconds;
  };
  // Zero is raised to 1 and readable numbers above 120 are cut to 120, while text that does not
  // read as a number gives 30. The twenty nines overflow 64 bits and so give 30, not the cap. A
  // date is not interpreted, and a leading plus is accepted here though declared_length refuses
  // it.
  for (const auto& c : std::vector<Case>{{"0", 1},
                                         {"120", 120},
                                         {"121", 120},
                                         {"86400", 120},
                                         {"+5", 5},
                                         {"-5", 30},
                                         {"+", 30},
                                         {" 7 ", 7},
                                         {"1.5", 30},
                                         {"00012", 12},
                                         {"Wed, 21 Oct 2015 07:28:00 GMT", 30},
                                         {"", 30},
                                         {std::nullopt, 30},
                                         {"99999999999999999999", 30},
                                         {"5\x80", 30},
                                         {"2", 2}}) {
    Headers headers{{"Content-Type", "text/plain"}};
    if (c.value) headers.push_back({"retry-AFTER", *c.value});
    EXPECT_EQ(parse_retry_after(headers), c.seconds) << c.value.value_or("<absent>");
  }
}

TEST(Cooldown, PathKeyIgnoresTheQuery) {
  EXPECT_EQ(cooldown_path_key("https://h/v1/a?x=1&y=2"), "https://h/v1/a");
  EXPECT_EQ(cooldown_path_key("https://h/v1/a"), "https://h/v1/a");
  // The host is part of the key, so one server's limit does not hold back the same path on
  // another.
  EXPECT_NE(cooldown_path_key("https://h1/v1/a"), cooldown_path_key("https://h2/v1/a"));
}

TEST(Cooldown, DeadlinesOnlyGrowAndExpiredEntriesLeave) {
  rt::ManualClock clock;
  RateLimitCooldown table(clock);
  table.set("p", 60);
  clock.advance(1s);
  // At 1 s this would end at 11 s, before the 60 s already set, so 59 s remain.
  table.set("p", 10);  // shorter: the first deadline stays
  EXPECT_EQ(table.remaining("p"), 59s);
  table.set("p", 90);  // longer: moved to 90 s from now
  EXPECT_EQ(table.remaining("p"), 90s);

  // The deadline is now at 91 s and the clock goes to 90.6 s. The entry must still be reported,
  // although whole seconds round down to 0: a caller has to test for presence, not for a count
  // above zero.
  clock.advance(90s - 400ms);
  auto left = table.remaining("p");
  ASSERT_TRUE(left);
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*left).count(), 0);  // 0.4 s shows as 0
  clock.advance(400ms);
  // Exactly at the deadline the path is free again. The size is checked after this read, since the
  // read is what removes the entry.
  EXPECT_FALSE(table.remaining("p"));
  EXPECT_EQ(table.size(), 0u);  // the read past the deadline dropped it
}

TEST(Cooldown, SetDropsEntriesOfPathsNeverAskedAgain) {
  rt::ManualClock clock;
  RateLimitCooldown table(clock);
  // These paths are never read again, so reading cannot clear them; without the clean-up in set,
  // the table would keep growing with each new address.
  for (int i = 0; i < 50; ++i) table.set("https://h/v1/item/" + std::to_string(i), 1);
  EXPECT_EQ(table.size(), 50u);
  clock.advance(2s);
  table.set("https://h/v1/other", 5);
  EXPECT_EQ(table.size(), 1u);
}

TEST(Loop, StatusDecisions) {
  // The policies differ in two places: pass lists statuses to hand back to the caller, and once
  // has the last flag off, which forbids repeating the request. All allow 3 retries, with attempts
  // counted from 0, so attempt 2 may still retry and attempt 3 may not.
  const RetryPolicy idem{200ms, {}, 3, true};
  const RetryPolicy once{200ms, {}, 3, false};
  const RetryPolicy pass{200ms, {401, 404, 429, 503}, 3, true};
  struct Case {
    int status;
    const RetryPolicy* policy;
    std::uint32_t attempt;
    StatusAction action;
  };
  // The status list is looked at before anything else: pass turns a 401, a 429 and even a 503 on
  // the last attempt into answers. Without it, 401 and 429 have actions of their own, 500 to 599
  // may be retried, and the other statuses outside the 2xx range fail at once, including 304 and
  // 600.
  for (const auto& c : std::vector<Case>{{200, &idem, 0, StatusAction::answer},
                                         {204, &once, 0, StatusAction::answer},
                                         {401, &idem, 0, StatusAction::unauthorized},
                                         {401, &pass, 0, StatusAction::answer},
                                         {429, &idem, 0, StatusAction::rate_limited},
                                         {429, &pass, 0, StatusAction::answer},
                                         {503, &pass, 3, StatusAction::answer},
                                         {404, &pass, 0, StatusAction::answer},
                                         {503, &idem, 0, StatusAction::retry},
                                         {500, &idem, 2, StatusAction::retry},
                                         {599, &idem, 3, StatusAction::fail_exhausted},
                                         {503, &once, 0, StatusAction::fail_non_idempotent},
                                         {304, &idem, 0, StatusAction::fail_status},
                                         {302, &idem, 0, StatusAction::fail_status},
                                         {100, &idem, 0, StatusAction::fail_status},
                                         {400, &idem, 0, StatusAction::fail_status},
                                         {600, &idem, 0, StatusAction::fail_status}}) {
    EXPECT_EQ(classify_status(c.status, *c.policy, c.attempt), c.action) << c.status << " attempt " << c.attempt;
  }
}

TEST(Loop, TransportDecisions) {
  const RetryPolicy idem{200ms, {}, 3, true};
  const RetryPolicy once{200ms, {}, 3, false};
  EXPECT_EQ(classify_transport(TransportErrorKind::connect, idem, 0), TransportAction::retry);
  EXPECT_EQ(classify_transport(TransportErrorKind::timeout, idem, 2), TransportAction::retry);
  EXPECT_EQ(classify_transport(TransportErrorKind::timeout, idem, 3), TransportAction::fail_exhausted);
  // Even a failed connection is not tried again when the request may not be repeated.
  EXPECT_EQ(classify_transport(TransportErrorKind::connect, once, 0), TransportAction::fail_non_idempotent);
  // Other failures end the request on the first attempt, although the policy would allow a retry.
  EXPECT_EQ(classify_transport(TransportErrorKind::other, idem, 0), TransportAction::fail_other);
}

TEST(Loop, BackoffStaysWithinAQuarterOfTheDelay) {
  // The two fixed jitters return the ends of their range, which makes the bounds exact: a quarter
  // of 200 is 50, giving 150 and 250. For a delay of 3 the quarter is 0 in whole numbers, so
  // nothing is spread.
  const Jitter lowest = [](std::uint64_t) { return std::uint64_t{0}; };
  const Jitter highest = [](std::uint64_t max) { return max; };
  for (auto [delay, low, high] : std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{
           {200, 150, 250}, {400, 300, 500}, {800, 600, 1000}, {1600, 1200, 2000}, {3, 3, 3}}) {
    EXPECT_EQ(backoff_sleep_ms(delay, lowest), low);
    EXPECT_EQ(backoff_sleep_ms(delay, highest), high);
  }
  const Jitter fast = fast_jitter();
  // The real jitter varies, so many draws are checked against the range and not against exact
  // values.
  for (int i = 0; i < 2000; ++i) {
    const auto ms = backoff_sleep_ms(200, fast);
    ASSERT_GE(ms, 150u);
    ASSERT_LE(ms, 250u);
  }
}

TEST(Transport, CurlResultsAsConnectTimeoutOrOther) {
  struct Case {
    CURLcode code;
    bool connected;
    TransportErrorKind kind;
  };
  // curl reports one code for both kinds of timeout; the connected flag decides whether the
  // connection or the answer took too long. Name lookup, TLS and certificate failures count as
  // connect failures too.
  for (const auto& c : std::vector<Case>{{CURLE_OPERATION_TIMEDOUT, false, TransportErrorKind::connect},
                                         {CURLE_OPERATION_TIMEDOUT, true, TransportErrorKind::timeout},
                                         {CURLE_COULDNT_CONNECT, false, TransportErrorKind::connect},
                                         {CURLE_COULDNT_RESOLVE_HOST, false, TransportErrorKind::connect},
                                         {CURLE_SSL_CONNECT_ERROR, false, TransportErrorKind::connect},
                                         {CURLE_PEER_FAILED_VERIFICATION, false, TransportErrorKind::connect},
                                         {CURLE_RECV_ERROR, true, TransportErrorKind::other},
                                         {CURLE_SEND_ERROR, true, TransportErrorKind::other},
                                         {CURLE_GOT_NOTHING, true, TransportErrorKind::other},
                                         {CURLE_ABORTED_BY_CALLBACK, true, TransportErrorKind::other},
                                         {CURLE_UNSUPPORTED_PROTOCOL, false, TransportErrorKind::other}}) {
    EXPECT_EQ(classify_curl_result(c.code, c.connected), c.kind) << curl_easy_strerror(c.code);
  }
  EXPECT_STREQ(transport_error_key({TransportErrorKind::timeout, ""}), "error.platform.network.read_timeout");
  EXPECT_STREQ(transport_error_key({TransportErrorKind::connect, ""}), "error.platform.network.connect_failed");
}

TEST(Redirects, FollowedHttpsOnlyAtMostTenCredentialsStayOnTheirOrigin) {
  // The last two arguments are the redirects already followed and the limit. A Location without a
  // host is resolved against the address that sent it.
  auto same = plan_redirect("https://a.test/v1/x", "GET", 302, "/v1/y?q=1", 0, 10);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->url, "https://a.test/v1/y?q=1");
  EXPECT_FALSE(same->cross_origin);

  // The same host on another port is another origin.
  auto other_port = plan_redirect("https://a.test/v1/x", "GET", 307, "https://a.test:8443/v1/x", 0, 10);
  ASSERT_TRUE(other_port);
  EXPECT_TRUE(other_port->cross_origin);
  EXPECT_TRUE(plan_redirect("https://a.test/x", "GET", 301, "https://b.test/x", 0, 10)->cross_origin);
  // Letter case in the host and a spelled-out default port 443 do not make a new origin.
  EXPECT_FALSE(plan_redirect("https://A.test:443/x", "GET", 301, "https://a.TEST/y", 0, 10)->cross_origin);

  EXPECT_FALSE(plan_redirect("https://a.test/x", "GET", 302, "http://a.test/x", 0, 10));
  EXPECT_FALSE(plan_redirect("https://a.test/x", "GET", 302, "ftp://a.test/x", 0, 10));
  // Nine followed out of ten leaves room for one more; at ten the plan is refused.
  EXPECT_TRUE(plan_redirect("https://a.test/x", "GET", 302, "/y", 9, 10));
  EXPECT_FALSE(plan_redirect("https://a.test/x", "GET", 302, "/y", 10, 10));

  // A 303 turns even a PUT into a GET without its body, and a 302 does the same to the method of a
  // POST, while a 308 repeats method and body unchanged.
  auto see_other = plan_redirect("https://a.test/x", "PUT", 303, "/y", 0, 10);
  EXPECT_EQ(see_other->method, "GET");
  EXPECT_FALSE(see_other->keep_body);
  auto moved_post = plan_redirect("https://a.test/x", "POST", 302, "/y", 0, 10);
  EXPECT_EQ(moved_post->method, "GET");
  auto kept = plan_redirect("https://a.test/x", "POST", 308, "/y", 0, 10);
  EXPECT_EQ(kept->method, "POST");
  EXPECT_TRUE(kept->keep_body);
}

TEST(Endpoints, GraphqlAddressDropsTheVersionSegment) {
  EXPECT_EQ(graphql_url("https://h/v1"), "https://h/graphql");
  // A repeated version segment is dropped whole, and a base without one just gets the path added.
  EXPECT_EQ(graphql_url("https://h/v1/v1"), "https://h/graphql");
  EXPECT_EQ(graphql_url("https://h"), "https://h/graphql");
  // The built-in base carries the segment that graphql_url removes.
  EXPECT_TRUE(std::string(kDefaultApiBase).ends_with("/v1"));
}

}  // namespace
}  // namespace brimlet::platform::http
