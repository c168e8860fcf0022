// The Google error model and the sign-in's Google checks as tables: texts, the rate-limit delay, denials in an
// error body, the conversions, and the scope review and e-mail comparison.
#include <gtest/gtest.h>

#include "gmail/error.h"
#include "gmail/scope.h"

namespace brimlet::gmail {
namespace {

using K = GmailError::Kind;

// One error has three renderings: its own text, the sync error and the pair for the user
// interface. Kinds without a sync counterpart, such as not_found and gone, become protocol errors
// that keep their full Gmail text, so the cause stays readable.
TEST(GmailError, TextsAndConversions) {
  struct Case {
    GmailError e;
    const char* display;
    const char* sync_text;
    // HTTP and transport failures both become connection errors, and a local failure becomes a
    // storage error.
    const char* ipc_key;
    // Several kinds share the request_failed key, so the detail is what tells them apart; it is
    // the display text without the "gmail." prefix.
    const char* ipc_detail;
  } cases[] = {
      {GmailError::http(403, "body"), "gmail.http: 403: body", "sync.connection: 403: body", "error.gmail.request_failed", "403: body"},
      {GmailError::from_http_error(true, "refused"), "gmail.http: connect: refused", "sync.connection: connect: refused",
       "error.gmail.request_failed", "connect: refused"},
      {GmailError::transport(TransportStage::token_refresh, "t"), "gmail.http: token_refresh: t",
       "sync.connection: token_refresh: t", "error.gmail.request_failed", "token_refresh: t"},
      {GmailError::local("db"), "gmail.local: db", "sync.storage: db", "error.gmail.request_failed", "db"},
      {GmailError::of(K::auth, "401 unauthorized: u"), "gmail.auth: 401 unauthorized: u", "sync.auth: 401 unauthorized: u",
       "error.gmail.auth_failed", "401 unauthorized: u"},
      {GmailError::of(K::not_found, "404 not found: u"), "gmail.not_found: 404 not found: u",
       "sync.protocol: gmail.not_found: 404 not found: u", "error.gmail.history_expired", "404 not found: u"},
      {GmailError::of(K::gone, "g"), "gmail.gone: g", "sync.protocol: gmail.gone: g", "error.gmail.sync_token_expired", "g"},
      {GmailError::of(K::service_disabled, "s"), "gmail.service_disabled: s", "sync.protocol: gmail.service_disabled: s",
       "error.gmail.service_disabled", "s"},
      {GmailError::of(K::cancelled, "sync.cancelled: account stopped"), "sync.cancelled: account stopped",
       "sync.cancelled: account stopped", "error.sync.cancelled", "sync.cancelled: account stopped"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.to_sync_error().text(), c.sync_text);
    auto ipc = c.e.to_ipc_error();
    EXPECT_EQ(ipc.message, c.ipc_key) << c.display;
    EXPECT_EQ(ipc.detail, c.ipc_detail) << c.display;
  }
  // The stored message loses the "sync.cancelled: " prefix because text() adds it again; otherwise
  // the prefix would appear twice.
  EXPECT_EQ(GmailError::of(K::cancelled, "sync.cancelled: account stopped").to_sync_error().message, "account stopped");
}

// The message also quotes the server's body, which could contain the same marker. The marker
// therefore counts only directly after the first ": ", so "403: quota [retry_after=5ms]" gives no
// delay.
TEST(GmailError, RetryAfterIsReadRightAfterTheFirstSeparatorOnly) {
  struct Case {
    const char* message;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {"429: [retry_after=+250ms] x", std::chrono::milliseconds(250)},
      {"429: [retry_after=3000ms] body", std::chrono::milliseconds(3000)},
      {"429: [retry_after=ms] x", std::nullopt},
      {"429: [retry_after=+ms] x", std::nullopt},
      {"429: [retry_after=-5ms] x", std::nullopt},
      {"403: quota [retry_after=5ms]", std::nullopt},
      {"429: [retry_after=99999999999999999999ms]", std::nullopt},
  };
  // A plus sign is accepted, but a minus sign, missing digits or a number too large to hold give
  // no value, not zero.
  for (const auto& c : cases) EXPECT_EQ(GmailError::of(K::rate_limited, c.message).retry_after(), c.want) << c.message;
  // An HTTP error keeps the bare body as its message, so a marker at the start of that body is not
  // taken for a delay.
  EXPECT_EQ(GmailError::http(429, "[retry_after=5ms]").retry_after(), std::nullopt);
}

// A disabled service wins over a missing scope when a body shows both, as in the third row, where
// the message speaks of scopes and the details say SERVICE_DISABLED. A body of another shape, even
// an object where the list of errors belongs, yields none instead of failing.
TEST(GmailError, DenialsInErrorBodies) {
  struct Case {
    const char* body;
    GoogleDenial want;
  } cases[] = {
      {R"({"error":{"message":"Gmail API has not been used... SERVICE NOT ENABLED"}})", GoogleDenial::service_disabled},
      {R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})", GoogleDenial::insufficient_scope},
      {R"({"error":{"message":"Request had insufficient authentication scopes.","details":[{"reason":"SERVICE_DISABLED"}]}})",
       GoogleDenial::service_disabled},
      {R"({"error":{"details":[{"reason":"ACCESS_TOKEN_SCOPE_INSUFFICIENT"}]}})", GoogleDenial::insufficient_scope},
      {R"({"error":{"errors":[{"reason":"notACalendarUser"}]}})", GoogleDenial::service_disabled},
      {R"({"error":{"errors":{"reason":"SERVICE_DISABLED"}}})", GoogleDenial::none},
      {R"({"error":"x"})", GoogleDenial::none},
      {"<html>", GoogleDenial::none},
  };
  for (const auto& c : cases) EXPECT_EQ(google_denial(c.body), c.want) << c.body;

  // A rate reason and a disabled service are told apart by the reason in the body; an answer with
  // neither remains an HTTP error.
  EXPECT_EQ(classify_rate_limited_or_http(403, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})").kind(), K::rate_limited);
  EXPECT_EQ(classify_rate_limited_or_http(403, R"({"error":{"errors":[{"reason":"SERVICE_DISABLED"}]}})").kind(), K::service_disabled);
  EXPECT_EQ(classify_rate_limited_or_http(500, "x").kind(), K::http);
  // The same reason under a 404 says nothing about the domain, as this check is tied to status
  // 403.
  EXPECT_EQ(domain_unavailable_reason(GmailError::http(404, R"({"error":{"errors":[{"reason":"SERVICE_DISABLED"}]}})")), std::nullopt);
  EXPECT_EQ(domain_unavailable_reason(GmailError::http(403, R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})")),
            "scope 미부여(403)");
  // A 403 whose body explains nothing still makes the domain unavailable, with the general text
  // for missing permission.
  EXPECT_EQ(domain_unavailable_reason(GmailError::http(403, "x")), "권한 없음(403)");
}

TEST(GmailScope, MissingRecommendedScopesInOrder) {
  // The scopes are separated by single spaces, a double space and a line break, so the split must
  // accept runs of white space.
  const std::string all =
      "https://mail.google.com/ https://www.googleapis.com/auth/directory.readonly\nhttps://www.googleapis.com/auth/contacts  "
      "https://www.googleapis.com/auth/contacts.other.readonly https://www.googleapis.com/auth/calendar "
      "https://www.googleapis.com/auth/gmail.settings.basic https://www.googleapis.com/auth/userinfo.profile "
      "https://www.googleapis.com/auth/tasks https://www.googleapis.com/auth/userinfo.email "
      "https://www.googleapis.com/auth/drive.file openid";
  EXPECT_TRUE(scope::validate_gmail_scope(all).empty());
  std::string without = all;
  without.erase(without.find(" openid"));
  // The 38 characters are the 37 of the tasks scope and the space after it, which leaves the
  // neighbouring scopes intact.
  without.erase(without.find("https://www.googleapis.com/auth/tasks "), 38);
  EXPECT_EQ(scope::validate_gmail_scope(without),
            (std::vector<std::string>{"https://www.googleapis.com/auth/tasks", "openid"}));
  // An absent or blank scope text reports nothing missing, whereas a text that grants something
  // else reports the whole recommended list.
  EXPECT_TRUE(scope::validate_gmail_scope(std::nullopt).empty());
  EXPECT_TRUE(scope::validate_gmail_scope(std::string(" \n ")).empty());
  EXPECT_EQ(scope::validate_gmail_scope(std::string("garbage")).size(), 10u);
}

// Both sides are trimmed, including the no-break space, and compared without regard to ASCII case.
// Letters outside ASCII are not folded, so the capital and small accented E differ. Two addresses
// that are empty after trimming count as equal.
TEST(GmailUserinfo, EmailComparisonTable) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"  Alice@Example.COM\u00A0", "alice@example.com", true},
      {"\u00C9mile@x", "\u00E9mile@x", false},
      {"", "   ", true},
      {"", "a", false},
      {"a@x", "a@x ", true},
      {"a@x", "b@x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(userinfo::email_matches(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace brimlet::gmail
