// The Gmail client's rules without a server: the base64url codec and the raw text, addresses and query pairs,
// Retry-After and the classification of refusals, the retry decisions, and the records' decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "gmail/base64url.h"
#include "gmail/classify.h"
#include "gmail/parse.h"
#include "gmail/retry.h"
#include "gmail/url.h"

namespace brimlet::gmail {
namespace {

using namespace std::chrono_literals;
using K = GmailError::Kind;

// A text goes through both strict decoders and through decode_raw, which trims white space at the
// ends and takes either form. A row can therefore fail both strict decoders and still give bytes.
// "aGk" carries 18 bits: 16 make "hi" and the last two must be zero, which is why "aGl", ending in
// 01, is refused.
TEST(GmailBase64url, StrictInBothFormsAndTheRawText) {
  struct Case {
    const char* text;
    bool padded_ok;
    bool unpadded_ok;
    const char* bytes;  // what decode_raw gives, or nullptr for a parse error
  } cases[] = {
      {"", true, true, ""},
      {"  \r\n", false, false, ""},  // blank: decode_raw trims it to nothing
      {"aGk=", true, false, "hi"},
      {"aGk", false, true, "hi"},
      {"aGk\n", false, false, "hi"},   // a line break at the end is trimmed
      {"aG\nk=", false, false, nullptr},  // one in the middle is not
      {"aGl=", false, false, nullptr},  // left-over bits not zero
      {"aGl", false, false, nullptr},
      {"a", false, false, nullptr},      // a lone symbol in the last group
      {"aGk==", false, false, nullptr},  // "=" where the data does not end short
      {"====", false, false, nullptr},
      {"-_8=", true, false, "\xfb\xff"},
      {"+/8=", false, false, nullptr},  // the standard alphabet
      {"Pz8_", true, true, "??\x3f"},
      {"\xE3\x80\x80" "aGk=" "\xC2\xA0", false, false, "hi"},  // Unicode white space around
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url::decode_padded(c.text).has_value(), c.padded_ok) << c.text;
    EXPECT_EQ(base64url::decode_unpadded(c.text).has_value(), c.unpadded_ok) << c.text;
    auto raw = parse::decode_raw(c.text);
    // An expected empty string is not nullptr: the empty and the blank row must succeed with no
    // bytes.
    if (c.bytes == nullptr) {
      // ASSERT rather than EXPECT, because error() may not be read from a result that holds a
      // value.
      ASSERT_FALSE(raw) << c.text;
      EXPECT_EQ(raw.error().kind(), K::parse);
      // The prefix is pinned and the reason after it is left free, so the codec can reword its
      // reasons without touching this table.
      EXPECT_TRUE(raw.error().message().starts_with("base64url decode 실패: ")) << raw.error().message();
    } else {
      ASSERT_TRUE(raw) << c.text << ": " << raw.error().message();
      // The comparison with a C string ends at the first NUL, so a row cannot expect a zero byte;
      // the round trips below cover that value.
      EXPECT_EQ(*raw, c.bytes) << c.text;
    }
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // The lengths run from 256 to 261 bytes, so each remainder modulo 3, and with it each padding
  // length (two, one or no "="), comes up twice. The prefix also shifts the byte values against
  // the groups of three.
  for (std::size_t n = 0; n <= 5; ++n) {
    const std::string bytes = all.substr(250, n) + all;
    EXPECT_EQ(base64url::decode_padded(base64url::encode(bytes, true)), bytes);
    EXPECT_EQ(base64url::decode_unpadded(base64url::encode(bytes, false)), bytes);
    EXPECT_EQ(parse::decode_raw(base64url::encode(bytes, false)), bytes);
  }
}

TEST(GmailUrl, BasesSegmentsAndQueries) {
  struct Base {
    const char* text;
    bool ok;
  } bases[] = {
      {"https://gmail.googleapis.com/gmail/v1/users/me", true},
      {"https://127.0.0.1:8443/google/gmail/v1/users/me/", true},
      {"http://127.0.0.1:8080/google/gmail/v1/users/me", true},
      {"http://[::1]:1/x", true},
      {"http://localhost/x", true},
      {"http://127.0.0.1.example.com/x", false},
      {"http://localhost:80@evil.example/x", false},
      {"http://gmail.googleapis.com/gmail/v1/users/me", false},
      {"ftp://127.0.0.1/x", false},
      {"https://", false},
      {"", false},
  };
  for (const auto& b : bases) EXPECT_EQ(url::checked_base(b.text).has_value(), b.ok) << b.text;
  // The trailing slash is dropped, so paths such as "/profile" can be appended without doubling
  // it.
  EXPECT_EQ(*url::checked_base("https://h/x/"), "https://h/x");

  EXPECT_EQ(url::encode_segment("18c2f0a9b1d2e3f4"), "18c2f0a9b1d2e3f4");
  // An id must stay one path segment, so "/", "?" and "#" are escaped. The dots remain, but
  // without a bare slash after them they are no longer a parent step.
  EXPECT_EQ(url::encode_segment("../labels/x?y#z"), "..%2Flabels%2Fx%3Fy%23z");
  // Escaping works on UTF-8 bytes: "é" is C3 A9 and becomes two escapes. A space is "%20" here,
  // not "+" as in a query, and a literal "%" is escaped too.
  EXPECT_EQ(url::encode_segment("Label_1 é%"), "Label_1%20%C3%A9%25");

  // Without pairs there is no "?" either.
  EXPECT_EQ(url::with_query("https://h/m", {}), "https://h/m");
  // Query values use the form encoding, where a space becomes "+"; a literal "+" must then become
  // "%2B" or it would read back as a space. "&" and "=" are escaped so that they cannot split the
  // value into further pairs.
  EXPECT_EQ(url::with_query("https://h/m", {{"maxResults", "100"}, {"includeSpamTrash", "true"},
                                            {"q", "newer_than:90d before:2024/01/01 a&b=c+d"}}),
            "https://h/m?maxResults=100&includeSpamTrash=true&q=newer_than%3A90d+before%3A2024%2F01%2F01+a%26b%3Dc%2Bd");
  // A repeated name is kept, in the given order, which a map keyed by name would lose; the
  // metadata request names its headers this way.
  EXPECT_EQ(url::with_query("https://h/m", {{"metadataHeaders", "From"}, {"metadataHeaders", "To"}}),
            "https://h/m?metadataHeaders=From&metadataHeaders=To");
}

// The value is either a count of seconds or an HTTP date measured against the given time. Passing
// the time in keeps the date rows independent of the machine's clock.
TEST(GmailClassify, RetryAfterHeader) {
  const std::int64_t now = 1'700'000'000;  // 2023-11-14T22:13:20Z
  struct Case {
    std::optional<std::string_view> value;
    // No value means that the header gives no usable delay, which differs from 0ms, an instruction
    // to retry at once. A date in the past gives 0ms, but a negative number gives no value.
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"2", 2000ms},
      {" +3\t", 3000ms},
      {"0", 0ms},
      {"18446744073709551615", std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max() / 1000 * 1000)},
      {"18446744073709551616", std::nullopt},  // over 64 bits, not a date either
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"2\x01", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:25 GMT", 5000ms},
      {"Tue, 14 Nov 2023 22:13:20 GMT", 0ms},
      {"Tue, 14 Nov 2023 22:13:00 GMT", 0ms},  // in the past
      {"Wed, 15 Nov 2023 07:13:30 +0900", 10000ms},
  };
  // The largest 64-bit count of seconds does not fit in milliseconds, so it is capped at the
  // largest whole second that does, 9223372036854775000 ms. In the last row 07:13:30 at +0900 is
  // 22:13:30 UTC on the day before, ten seconds after now.
  for (const auto& c : cases)
    EXPECT_EQ(classify::retry_after_header(c.value, now), c.want) << (c.value ? *c.value : "(none)");
}

// The status and, for a 403, the text of the body decide the kind. The rate reasons are found as
// plain text, so the body need not be JSON, and a 403 that matches nothing stays an ordinary HTTP
// error.
TEST(GmailClassify, RefusedAnswers) {
  const std::string url = "https://h/gmail/v1/users/me/messages/1";
  struct Case {
    int status;
    std::optional<std::chrono::milliseconds> delay;
    std::string body;
    K kind;
    // The 401 and 404 texts name the URL and drop the body. Rate limits and a disabled service
    // carry the status as a prefix, with a known delay between it and the body; an HTTP error
    // keeps the bare body, since its status is stored apart.
    std::string message;
  } cases[] = {
      {401, std::nullopt, "ignored", K::auth, "401 unauthorized: " + url},
      {404, std::nullopt, "ignored", K::not_found, "404 not found: " + url},
      {429, 2000ms, "slow", K::rate_limited, "429: [retry_after=2000ms] slow"},
      {429, std::nullopt, "slow", K::rate_limited, "429: slow"},
      {403, std::nullopt, R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})", K::rate_limited,
       R"(403: {"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})"},
      {403, 1000ms, "dailyLimitExceeded", K::rate_limited, "403: [retry_after=1000ms] dailyLimitExceeded"},
      {403, std::nullopt, "quotaExceeded", K::rate_limited, "403: quotaExceeded"},
      {403, std::nullopt, "ratelimitexceeded", K::http, "ratelimitexceeded"},  // case-sensitive
      {403, std::nullopt, R"({"error":{"message":"Gmail API has not been used... Service Not Enabled"}})",
       K::service_disabled, R"(403: {"error":{"message":"Gmail API has not been used... Service Not Enabled"}})"},
      {403, std::nullopt, "forbidden", K::http, "forbidden"},
      {410, std::nullopt, "gone", K::http, "gone"},
      {503, std::nullopt, "", K::http, ""},
  };
  for (const auto& c : cases) {
    auto e = classify::refused_answer(c.status, c.delay, c.body, url);
    EXPECT_EQ(e.kind(), c.kind) << c.status << " " << c.body;
    EXPECT_EQ(e.message(), c.message) << c.status;
    // The stored status is compared for this kind alone; the others show theirs, if at all, in the
    // message.
    if (c.kind == K::http) {
      EXPECT_EQ(e.status(), c.status);
    }
  }
  // The delay the message carries is the one the loop reads back.
  EXPECT_EQ(classify::refused_answer(429, 2000ms, "x", url).retry_after(), 2000ms);
  // The 401 and 404 messages make no use of the body, so it need not be fetched; the 429 message
  // quotes it.
  EXPECT_FALSE(classify::reads_body(401));
  EXPECT_FALSE(classify::reads_body(404));
  EXPECT_TRUE(classify::reads_body(429));
}

// The boundaries matter here: 500 to 599 is transient, while 410 and 600 are not. A failure to
// connect is final, but a connection lost later is worth another try, and so the flag of
// from_http_error changes the answer.
TEST(GmailRetry, WhichErrorsAreRetried) {
  using retry::AfterError;
  struct Case {
    GmailError error;
    AfterError want;
  } cases[] = {
      {GmailError::of(K::rate_limited, "429: x"), AfterError::rate_limit},
      {GmailError::from_http_error(false, "reset"), AfterError::transient},
      {GmailError::from_http_error(true, "refused"), AfterError::give_up},
      {GmailError::transport(TransportStage::token_refresh, "t"), AfterError::give_up},
      {GmailError::http(500, ""), AfterError::transient},
      {GmailError::http(503, ""), AfterError::transient},
      {GmailError::http(599, ""), AfterError::transient},
      {GmailError::http(410, ""), AfterError::give_up},
      {GmailError::http(400, ""), AfterError::give_up},
      {GmailError::http(600, ""), AfterError::give_up},
      {GmailError::of(K::auth, "401"), AfterError::give_up},
      {GmailError::of(K::not_found, "404"), AfterError::give_up},
      {GmailError::of(K::parse, "p"), AfterError::give_up},
      {GmailError::of(K::service_disabled, "s"), AfterError::give_up},
      {retry::cancelled_error(), AfterError::give_up},
  };
  for (const auto& c : cases) EXPECT_EQ(retry::after_error(c.error), c.want) << c.error.display();
}

// The steps are pure functions of the count, the elapsed time and the random number, so the limits
// can be tested exactly without waiting. The default settings allow four rate retries within 30 s
// and two transient ones within 10 s.
TEST(GmailRetry, RateAndTransientSteps) {
  const retry::RetrySettings s;
  using retry::StopReason;
  // Backoff 0.5 s doubling per retry, stretched by up to a half; the server's delay exactly.
  struct Rate {
    // Retries already made, so 0 asks for the first wait.
    unsigned retries;
    retry::Duration elapsed;
    std::optional<retry::Duration> server;
    // A random number from 0 up to but not including 1, which adds r/2 of the backoff: 500 ms with
    // 0.999 gives 500 * 1.4995 = 749.75 ms, and 1 s with 0.5 gives 1.25 s. It has no effect on a
    // delay set by the server.
    double r;
    std::optional<StopReason> stop;
    retry::Duration wait;
  } rates[] = {
      {0, 0s, std::nullopt, 0.0, std::nullopt, 500ms},
      {0, 0s, std::nullopt, 0.999, std::nullopt, 749750us},
      {1, 0s, std::nullopt, 0.5, std::nullopt, 1250ms},
      {2, 0s, std::nullopt, 0.0, std::nullopt, 2s},
      {3, 0s, std::nullopt, 0.0, std::nullopt, 4s},
      {4, 0s, std::nullopt, 0.0, StopReason::attempts, 0s},
      {0, 1s, 2s, 0.9, std::nullopt, 2s},
      {0, 1s, 40s, 0.0, StopReason::window, 40s},
      {0, 28s, 2s, 0.0, std::nullopt, 2s},   // ends exactly at 30 s
      {0, 28001ms, 2s, 0.0, StopReason::window, 2s},
      {0, 0s, retry::Duration::max(), 0.0, StopReason::window, retry::Duration::max()},
  };
  for (const auto& c : rates) {
    auto step = retry::rate_step(s, c.retries, c.elapsed, c.server, c.r);
    EXPECT_EQ(step.stop, c.stop) << c.retries << " " << c.elapsed.count();
    // A window stop still reports the delay that did not fit, so its wait is compared as well.
    // After an attempts stop the 0s in the row is a filler and is skipped.
    if (!c.stop || *c.stop == StopReason::window) {
      EXPECT_EQ(step.wait, c.wait) << c.retries;
    }
  }
  struct Transient {
    // This count starts at 1, unlike the one for rate limits: 1 stands for the first retry with
    // 500 ms, 2 for the second with 1 s, and 3 is one too many.
    unsigned retries;
    // At 9 s a retry with a 1 s delay is still allowed; at 10 s even the first one is refused.
    retry::Duration elapsed;
    std::optional<StopReason> stop;
    retry::Duration delay;
  } transients[] = {
      {1, 0s, std::nullopt, 500ms},
      {2, 9s, std::nullopt, 1s},
      {3, 0s, StopReason::attempts, 0s},
      {1, 10s, StopReason::window, 0s},
      {2, 10s, StopReason::window, 0s},
  };
  for (const auto& c : transients) {
    auto step = retry::transient_step(s, c.retries, c.elapsed);
    EXPECT_EQ(step.stop, c.stop) << c.retries;
    if (!c.stop) {
      EXPECT_EQ(step.delay, c.delay);
    }
  }
  // This overload draws its own random number, so the range is sampled instead of a fixed value:
  // at least the base, and below one and a half times the base.
  for (int i = 0; i < 1000; ++i) {
    auto w = retry::rate_limit_wait(1s, std::nullopt);
    ASSERT_GE(w, 1s);
    ASSERT_LT(w, 1500ms);
  }
  std::atomic<std::uint32_t> budget{2};
  EXPECT_TRUE(retry::take_budget(budget));
  EXPECT_TRUE(retry::take_budget(budget));
  // Taking from an empty budget must leave it at 0. A plain decrement would wrap the unsigned
  // counter to 4294967295 and make the budget practically endless.
  EXPECT_FALSE(retry::take_budget(budget));
  EXPECT_EQ(budget.load(), 0u);
}

// Optional members may be absent, and unknown ones are ignored, but a wrong type, a missing
// required member or a repeated name refuses the whole record.
TEST(GmailRecords, DecodingRules) {
  auto meta = parse::decode_as<GmailMessageMeta>(
      R"({"id":"m1","threadId":"t1","labelIds":["INBOX","UNREAD"],"snippet":null,"sizeEstimate":1234,
          "internalDate":"1700000000000","payload":{"mimeType":"multipart/mixed","headers":[{"name":"subject","value":"Hi"}],
          "parts":[{"parts":[{"filename":"a.pdf"}]}]},"unknown":{"x":1}})");
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->id, "m1");
  EXPECT_EQ(meta->label_ids, (std::vector<std::string>{"INBOX", "UNREAD"}));
  // A JSON null counts as absent, not as an empty text.
  EXPECT_FALSE(meta->snippet);
  EXPECT_EQ(meta->size_estimate, 1234u);
  ASSERT_TRUE(meta->payload);
  EXPECT_EQ(meta->payload->headers[0].name, "subject");
  EXPECT_TRUE(parse::payload_has_attachments(*meta->payload));  // only the grandchild has a file name
  // An empty file name does not make an attachment; neither the root nor its child has a real one.
  EXPECT_FALSE(parse::payload_has_attachments(GmailPayload{.filename = "", .parts = {GmailPayload{}}}));

  // Missing lists and a missing file name decode to empty values, while an empty payload object
  // still counts as a present payload.
  auto bare = parse::decode_as<GmailMessageMeta>(R"({"id":"m","threadId":"t","payload":{}})");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->label_ids.empty());
  EXPECT_TRUE(bare->payload->headers.empty());
  EXPECT_EQ(bare->payload->filename, "");

  // A page without any members is a valid empty page, and the missing page token stays absent
  // instead of turning into an empty string.
  auto empty_list = parse::decode_as<GmailMessageList>("{}");
  ASSERT_TRUE(empty_list);
  EXPECT_TRUE(empty_list->messages.empty());
  EXPECT_FALSE(empty_list->next_page_token);

  // The entries are flattened to message ids. The message under labelsRemoved has no threadId and
  // is still accepted, whereas a reference in a message list needs one.
  auto history = parse::decode_as<GmailHistoryList>(
      R"({"history":[{"id":"5","messagesAdded":[{"message":{"id":"a","threadId":"t","labelIds":["INBOX"]}}],
          "labelsRemoved":[{"message":{"id":"b"},"labelIds":["UNREAD"]}]}],"historyId":"9"})");
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_EQ(history->history[0].messages_added, std::vector<std::string>{"a"});
  EXPECT_EQ(history->history[0].labels_removed, std::vector<std::string>{"b"});
  EXPECT_EQ(history->history_id, "9");

  // Each of these fails the whole record as a parse error.
  struct Bad {
    const char* what;
    // A closure instead of a plain text, because the rows decode into different record types; it
    // returns true when the decoding fails.
    std::function<bool()> refused;
  } bads[] = {
      {"duplicate member", [] { return !parse::decode_as<GmailMessageMeta>(R"({"id":"a","id":"b","threadId":"t"})"); }},
      {"duplicate deep", [] { return !parse::decode_as<GmailMessageMeta>(R"({"id":"a","threadId":"t","payload":{"headers":[{"name":"x","name":"y","value":"v"}]}})"); }},
      {"missing id", [] { return !parse::decode_as<GmailMessageMeta>(R"({"threadId":"t"})"); }},
      {"header without value", [] { return !parse::decode_as<GmailMessageMeta>(R"({"id":"a","threadId":"t","payload":{"headers":[{"name":"x"}]}})"); }},
      {"negative size", [] { return !parse::decode_as<GmailMessageMeta>(R"({"id":"a","threadId":"t","sizeEstimate":-1})"); }},
      {"fractional size", [] { return !parse::decode_as<GmailMessageMeta>(R"({"id":"a","threadId":"t","sizeEstimate":1.5})"); }},
      {"numeric profile historyId", [] { return !parse::decode_as<GmailProfile>(R"({"emailAddress":"a@b","historyId":123})"); }},
      {"numeric page historyId", [] { return !parse::decode_as<GmailHistoryList>(R"({"history":[],"historyId":123})"); }},
      {"profile without historyId", [] { return !parse::decode_as<GmailProfile>(R"({"emailAddress":"a@b"})"); }},
      {"history entry without message", [] { return !parse::decode_as<GmailHistoryList>(R"({"history":[{"messagesDeleted":[{}]}]})"); }},
      {"labels not a list", [] { return !parse::decode_as<GmailMessageMeta>(R"({"id":"a","threadId":"t","labelIds":"INBOX"})"); }},
      {"ref without threadId", [] { return !parse::decode_as<GmailMessageList>(R"({"messages":[{"id":"a"}]})"); }},
      {"raw without raw", [] { return !parse::decode_as<GmailMessageRaw>(R"({"id":"a"})"); }},
      {"empty body", [] { return !parse::decode_as<GmailMessageList>(""); }},
      {"not an object", [] { return !parse::decode_as<GmailMessageList>("[]"); }},
  };
  for (const auto& b : bads) EXPECT_TRUE(b.refused()) << b.what;
  // Taking either of two values for historyId would silently pick a position in the history, so
  // the repetition itself is the error.
  auto dup = parse::decode_as<GmailProfile>(R"({"emailAddress":"a","historyId":"1","historyId":"2"})");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), K::parse);
  EXPECT_TRUE(dup.error().message().starts_with("error decoding response body")) << dup.error().message();

  // The raw record needs its id and raw text, but neither a threadId nor labels.
  auto raw = parse::decode_as<GmailMessageRaw>(R"({"id":"a","raw":"aGk"})");
  ASSERT_TRUE(raw);
  EXPECT_TRUE(raw->label_ids.empty());
}

}  // namespace
}  // namespace brimlet::gmail
