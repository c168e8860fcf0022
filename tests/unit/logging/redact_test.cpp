// The redaction rules, mask_email, redact_url and keys_only. Redaction is a security feature: every
// rule has its rows in one table, together with texts that must come back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/redact.h"

namespace brimlet::logging {
namespace {

using redact::keys_only;
using redact::redact_url;

// Exactly 64 hex digits, half in lower and half in upper case, so the raw key rule must accept
// both. Dropping the first character gives the 63-digit case that must stay as it is.
const std::string kHex64 = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// The name is printed when a row fails, as many inputs look alike.
struct RedactCase {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(Redact, Table) {
  // Each row passes through the complete rule set, so its expected text is the combined result of
  // whichever rules match, and a new or reordered rule can change rows outside its own group.
  // Several rules write a fixed spelling instead of keeping the input's: "BEARER xyz" comes back
  // as "Bearer <REDACTED>" and "X'" as "x'". The rows that come back unchanged mark where a rule
  // must not match, such as "JWT" followed by Korean words.
  const RedactCase cases[] = {
      // e-mail addresses
      {"address in free text", "login failed for john.doe@example.com today",
       "login failed for j***@example.com today"},
      {"two addresses", "a@b.co, Bob.Smith+tag@mail.example.org", "a***@b.co, B***@mail.example.org"},
      {"address in Korean text", "[계정] 로그인 실패: kim@corp.co.kr 계정", "[계정] 로그인 실패: k***@corp.co.kr 계정"},
      {"address without a top-level domain is kept", "root@localhost", "root@localhost"},
      // rule 1: raw key literal
      {"raw key literal", "PRAGMA key = \"x'" + kHex64 + "'\"", "PRAGMA key = \"x'<REDACTED>'\""},
      {"raw key literal, capital X", "X'" + kHex64 + "'", "x'<REDACTED>'"},
      {"63 digits are no key", "x'" + kHex64.substr(1) + "'", "x'" + kHex64.substr(1) + "'"},
      // rule 2: bearer, any case
      {"bearer", "Authorization: Bearer eyJhbGciOi.abc.def", "Authorization: Bearer <REDACTED>"},
      {"bearer lower case", "authorization: bearer abc123 next", "authorization: Bearer <REDACTED> next"},
      {"bearer upper case", "BEARER xyz", "Bearer <REDACTED>"},
      // rule 3: basic, capital B only
      {"basic", "Authorization: Basic dXNlcjpwYXNz", "Authorization: Basic <REDACTED>"},
      {"basic lower case is not matched", "basic dXNlcjpwYXNz", "basic dXNlcjpwYXNz"},
      // mend: the backend's JWT authorization form
      {"jwt header", "Authorization: JWT eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.s1g_-x",
       "Authorization: JWT <REDACTED>"},
      {"jwt in a debug-printed header map", "{\"authorization\": \"JWT abc.def.ghi\"}",
       "{\"authorization\": \"JWT <REDACTED>\"}"},
      {"jwt any case, padding", "jwt dG9rZW4= end", "JWT <REDACTED> end"},
      {"jwt followed by Korean words is kept", "JWT 갱신 실패", "JWT 갱신 실패"},
      // rule 4: password forms
      {"password in a query-like text", "password=hunter2&x=1", "password=<REDACTED>&x=1"},
      {"password with colon and quotes", "Password: 'hunter2'", "password=<REDACTED>'"},
      {"password as JSON member", "{\"password\":\"s3cret\",\"user\":\"a\"}",
       "{\"password=<REDACTED>\",\"user\":\"a\"}"},
      {"password word without value is kept", "the password field is empty", "the password field is empty"},
      // rule 5: token values in debug prints
      {"debug-printed tokens", "Tokens { access_token: \"abc\", refresh_token: Some(\"def\"), id_token: 'ghi' }",
       "Tokens { access_token=<REDACTED>, refresh_token=<REDACTED>), id_token=<REDACTED> }"},
      {"token at line start", "access_token=\"xyz\"", "access_token=<REDACTED>"},
      {"token after parenthesis", "(ID_TOKEN = 'q')", "(ID_TOKEN=<REDACTED>)"},
      // rule 6: escaped JSON
      {"escaped JSON token", "body: \"{\\\"access_token\\\":\\\"abc.def\\\",\\\"expires_in\\\":3600}\"",
       "body: \"{\\\"access_token\\\":\\\"<REDACTED>\\\",\\\"expires_in\\\":3600}\""},
      // rule 7: JSON token members
      {"JSON token member", "{\"refresh_token\": \"r1\", \"token_type\": \"Bearer\"}",
       "{\"refresh_token\":\"<REDACTED>\", \"token_type\": \"Bearer\"}"},
      {"JSON camel-case token", "{\"idToken\":\"x\"}", "{\"idToken\":\"<REDACTED>\"}"},
      // rule 8: JSON secret members
      {"JSON secret members", "{\"client_secret\":\"abc\",\"secretKey\":\"k\"}",
       "{\"client_secret\":\"<REDACTED>\",\"secretKey\":\"<REDACTED>\"}"},
      // rule 9: set-cookie
      {"set-cookie to end of line", "Set-Cookie: session=abc; Path=/; HttpOnly\nnext line",
       "set-cookie=<REDACTED>\nnext line"},
      {"set-cookie quoted", "set-cookie=\"a=b\"; rest", "set-cookie=<REDACTED>; rest"},
      // rule 10: URL query and fragment secrets
      {"query and fragment secrets",
       "GET https://api.example.com/cb?code=abc123&state=xyz#access_token=tok&sig=zz",
       "GET https://api.example.com/cb?code=<REDACTED>&state=xyz#access_token=<REDACTED>&sig=<REDACTED>"},
      {"signature and credential", "/o?X-Amz-Signature=abcd&X-Amz-Credential=AK%2F1&x=2",
       "/o?X-Amz-Signature=<REDACTED>&X-Amz-Credential=<REDACTED>&x=2"},
      {"query secret", "?client_secret=s&page=1", "?client_secret=<REDACTED>&page=1"},
      // unchanged
      {"plain Korean", "[sync] 동기화 완료: 12건", "[sync] 동기화 완료: 12건"},
      {"words only", "token refresh scheduled in 30 s", "token refresh scheduled in 30 s"},
      {"bearer without credential", "missing Bearer", "missing Bearer"},
      {"empty", "", ""},
      {"invalid UTF-8 is tolerated", std::string("bad \xff\xfe bytes"), std::string("bad \xff\xfe bytes")},
  };
  for (const RedactCase& c : cases) {
    EXPECT_EQ(redact::redact(c.input), c.expected) << c.name;
  }
}

// Log text that matches no rule should cost no allocation, and the buffer address shows it. The
// text is long on purpose: a short string lives inside the string object itself, so its address
// would change on a move even without a copy.
TEST(Redact, NoMatchReturnsTheTextWithoutACopy) {
  std::string text = "[mail] 메일 동기화 완료: 폴더 INBOX, 새 메일 3건, 걸린 시간 120 ms";
  // Taken before the move, since text must not be relied on afterwards.
  const char* before = text.data();
  std::string result = redact::redact(std::move(text));
  EXPECT_EQ(result.data(), before);
  // redact_to reports whether a rule matched and writes to out only then. The first call leaves
  // "untouched" in place; the second replaces it entirely rather than appending.
  std::string out = "untouched";
  EXPECT_FALSE(redact::redact_to("nothing to hide here", out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(redact::redact_to("mail a@b.example", out));
  EXPECT_EQ(out, "mail a***@b.example");
}

// Runs 4000 redactions on 8 threads to show that the rules can be used concurrently without a lock
// on the caller's side.
TEST(Redact, ManyThreadsShareTheRules) {
  std::vector<std::thread> threads;
  // Each thread increments its own element, so the counters need no synchronisation, and they are
  // read after the joins. Replacing this with vector<bool> would break that, as its elements share
  // bytes.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 500; ++i) {
        // The input differs by thread and round, yet the result is the same: user12 with tok3
        // becomes "u***@example.com Bearer <REDACTED>". A result mixed up between threads would
        // show as a difference.
        std::string text = "user" + std::to_string(i) + "@example.com Bearer tok" + std::to_string(t);
        if (redact::redact(text) != "u***@example.com Bearer <REDACTED>") ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// The text is split at the first @, so "a@b@c" keeps "b@c" as its domain. What is kept of the
// local part is its first character, not its first byte: three bytes for "김". An empty local part
// becomes "_", and text without an @ comes back whole.
TEST(MaskEmail, Cases) {
  EXPECT_EQ(mask_email("john@example.com"), "j***@example.com");
  EXPECT_EQ(mask_email("@example.com"), "_***@example.com");
  EXPECT_EQ(mask_email("no-at-sign"), "no-at-sign");
  EXPECT_EQ(mask_email("김철수@회사.kr"), "김***@회사.kr");
  EXPECT_EQ(mask_email("a@b@c"), "a***@b@c");
  EXPECT_EQ(mask_email("x@"), "x***@");
}

// Unlike mask_email, a name without an @ is masked too, and an empty name gives "_***" instead of
// an empty string.
TEST(MaskUserName, AddressesAsMaskEmailOtherNamesKeepOnlyTheirFirstCharacter) {
  EXPECT_EQ(mask_user_name("john@example.com"), "j***@example.com");
  EXPECT_EQ(mask_user_name("john@localhost"), "j***@localhost");  // no domain suffix: redaction alone would miss it
  EXPECT_EQ(mask_user_name("jsmith"), "j***");
  EXPECT_EQ(mask_user_name("김철수"), "김***");
  EXPECT_EQ(mask_user_name(""), "_***");
}

// Values are dropped and the keys listed in brackets, separately for query and fragment. The
// delimiter survives even with nothing after it, so "p?" gives "p?[]". Within a fragment a
// question mark is ordinary text, which makes "frag?a" a single key.
TEST(RedactUrl, Cases) {
  EXPECT_EQ(redact_url("https://h.example/p?a=1&b=2"), "https://h.example/p?[a,b]");
  EXPECT_EQ(redact_url("https://h.example/p?"), "https://h.example/p?[]");
  EXPECT_EQ(redact_url("https://h.example/p#x=1&y"), "https://h.example/p#[x,y]");
  EXPECT_EQ(redact_url("https://h.example/p#frag?a=1"), "https://h.example/p#[frag?a]");
  EXPECT_EQ(redact_url("https://h.example/p?a=1#b=2"), "https://h.example/p?[a]#[b]");
  EXPECT_EQ(redact_url("https://h.example/p#"), "https://h.example/p#[]");
  EXPECT_EQ(redact_url("https://h.example/p"), "https://h.example/p");
  // The empty piece between the two ampersands is skipped, while "=v" has an equals sign and
  // counts as an entry with an empty key, hence the two commas in a row.
  EXPECT_EQ(redact_url("https://h.example/p?access_token=SECRET&&=v&b"), "https://h.example/p?[access_token,,b]");
  EXPECT_EQ(redact_url(""), "");

  // Exactly 300 characters pass unchanged; the suffix appears from 301 on and is added on top of
  // the 300 kept.
  std::string exact(300, 'a');
  EXPECT_EQ(redact_url(exact), exact);
  std::string longer(301, 'a');
  EXPECT_EQ(redact_url(longer), std::string(300, 'a') + "\u2026(truncated)");
  // The limit counts characters, not bytes: 301 syllables take 903 bytes, and 300 of them (900
  // bytes) are kept. A byte limit would stop after 100.
  std::string korean;
  for (int i = 0; i < 301; ++i) korean += "가";
  std::string kept;
  for (int i = 0; i < 300; ++i) kept += "가";
  EXPECT_EQ(redact_url(korean), kept + "\u2026(truncated)");
}

// A key ends at the first equals sign, so "a=1=2" gives "a". Empty pieces between ampersands
// vanish, but "=x" leaves an empty key. Keys are not percent-decoded, so "na%20me" is listed as
// written.
TEST(KeysOnly, Cases) {
  EXPECT_EQ(keys_only(""), "[]");
  EXPECT_EQ(keys_only("a=1"), "[a]");
  EXPECT_EQ(keys_only("a&b=2"), "[a,b]");
  EXPECT_EQ(keys_only("a=1=2"), "[a]");
  EXPECT_EQ(keys_only("&&a=1&&"), "[a]");
  EXPECT_EQ(keys_only("=x&b"), "[,b]");
  EXPECT_EQ(keys_only("na%20me=v"), "[na%20me]");
}

}  // namespace
}  // namespace brimlet::logging
