// The crash-report address and the sender's reading of Retry-After.
#include <gtest/gtest.h>

#include <chrono>

#include "crash_reporting/dsn.h"
#include "crash_reporting/sender.h"

namespace brimlet::crash_reporting {
namespace {

// Has 32 hexadecimal digits, the length a key must have; one refused row drops the first digit to
// get 31.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(CrashDsn, ParsesTheServiceAddressAndRefusesAnythingElse) {
  struct Case {
    std::string text;
    bool allow_http;
    std::optional<std::string> envelope;  // nullopt: refused
  };
  const std::string k = kKey;
  // The last path segment is the project number and whatever stands before it stays as a prefix:
  // "/sentry/42" becomes "/sentry/api/42/envelope/". A port is kept even where it is the scheme's
  // default, as with 80, and the key does not appear in the URL. The ftp row allows http, so that
  // its refusal comes from the scheme and not from the flag.
  const Case cases[] = {
      {"https://" + k + "@crash.example/2", false, "https://crash.example/api/2/envelope/"},
      {"https://" + k + "@127.0.0.1:4443/sentry/42", false, "https://127.0.0.1:4443/sentry/api/42/envelope/"},
      {"http://" + k + "@127.0.0.1:80/7", true, "http://127.0.0.1:80/api/7/envelope/"},
      {"http://" + k + "@127.0.0.1/7", false, std::nullopt},                // plain http only for the test override
      {"https://" + k + ":secret@crash.example/2", false, std::nullopt},   // no secret key in a program
      {"https://" + k.substr(1) + "@crash.example/2", false, std::nullopt},  // 31 digits
      {"https://" + k + "@crash.example/", false, std::nullopt},           // no project
      {"https://" + k + "@crash.example/abc", false, std::nullopt},
      {"https://" + k + "@crash.example/2?x=1", false, std::nullopt},
      {"https://" + k + "@evil.example@crash.example/2", false, std::nullopt},
      {"https://" + k + "@crash.example:99999x/2", false, std::nullopt},
      {"https://" + k + "@crash.example/../2", false, std::nullopt},
      {"https://" + k + "@crash.example/a b/2", false, std::nullopt},
      {"ftp://" + k + "@crash.example/2", true, std::nullopt},
      {"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto dsn = parse_dsn(c.text, c.allow_http);
    // Must be fatal: the branch below dereferences c.envelope, which is only valid when both sides
    // agree that there is a value.
    ASSERT_EQ(dsn.has_value(), c.envelope.has_value()) << c.text;
    if (dsn) {
      EXPECT_EQ(dsn->envelope_url(), *c.envelope) << c.text;
      EXPECT_EQ(dsn->public_key, kKey);
    }
  }
  // Leaves out the second argument, so https has to work with the default.
  auto dsn = parse_dsn("https://" + k + "@crash.example/2");
  ASSERT_TRUE(dsn);
  EXPECT_EQ(dsn->auth_header("brimlet.native/1"),
            "Sentry sentry_version=7, sentry_client=brimlet.native/1, sentry_key=" + k);
}

TEST(CrashDsn, RetryAfterInSecondsOrAsADate) {
  using namespace std::chrono;
  // The current time is an argument of the parser, which keeps the expected waits fixed whenever
  // the test runs.
  const auto now = sys_days{2026y / 12 / 28} + 5h;  // Mon, 28 Dec 2026 05:00:00 GMT
  EXPECT_EQ(parse_retry_after("30", now), seconds(30));
  EXPECT_EQ(parse_retry_after(" 0 ", now), seconds(0));
  // Long waits are cut to 86400 seconds, 24 * 3600, which is one day.
  EXPECT_EQ(parse_retry_after("99999999999", now), seconds(86400));
  // A date turns into its distance from now: 05:01:00 less 05:00:00 is 60 seconds.
  EXPECT_EQ(parse_retry_after("Mon, 28 Dec 2026 05:01:00 GMT", now), seconds(60));
  // A date one hour in the past gives 0, not -3600 and not nullopt.
  EXPECT_EQ(parse_retry_after("Mon, 28 Dec 2026 04:00:00 GMT", now), seconds(0));
  // nullopt means that no wait could be read, which callers can tell from a wait of 0.
  EXPECT_EQ(parse_retry_after("", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("-5", now), std::nullopt);
  EXPECT_EQ(parse_retry_after("soon", now), std::nullopt);
  // The whole text has to be the date; a valid beginning is not enough.
  EXPECT_EQ(parse_retry_after("Mon, 28 Dec 2026 05:01:00 GMT trailing", now), std::nullopt);
}

}  // namespace
}  // namespace brimlet::crash_reporting
