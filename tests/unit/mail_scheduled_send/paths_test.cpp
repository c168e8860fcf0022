// Request addresses: the query strings in their fixed order and encoding, and a mail id that can never name
// another path.
#include <gtest/gtest.h>

#include "mail/scheduled_send/paths.h"
#include "mail/scheduled_send/service.h"
#include "platform/url/form_urlencoded.h"

namespace brimlet::mail::scheduled_send {
namespace {

constexpr const char* kBase = "https://s.example";

// Absent parameters are left out, but an empty text is still sent, as "status=". Values use form
// encoding: a space becomes +, @ becomes %40 and ~ becomes %7E, while *, -, . and _ stay. A
// negative skip goes out unchanged, with no clamping to zero.
TEST(ScheduledPaths, ListQueriesFollowTheFixedKeyOrder) {
  struct Case {
    models::ListParams params;
    const char* url;
  } cases[] = {
      {{}, "https://s.example/api/v1/emails"},
      {{.skip = 0, .limit = 20}, "https://s.example/api/v1/emails?skip=0&limit=20"},
      {{.skip = 40, .order_by = "scheduled_time", .order_dir = "desc"},
       "https://s.example/api/v1/emails?skip=40&order_by=scheduled_time&order_dir=desc"},
      {{.status = ""}, "https://s.example/api/v1/emails?status="},
      {{.status = "pending failed", .sender_email = "a@b.c"},
       "https://s.example/api/v1/emails?status=pending+failed&sender_email=a%40b.c"},
      {{.skip = -5}, "https://s.example/api/v1/emails?skip=-5"},
      {{.sender_email = "김*-._~"}, "https://s.example/api/v1/emails?sender_email=%EA%B9%80*-._%7E"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::list_url(kBase, c.params), c.url);
}

// Encoding keeps the search text in one value: "a&b=c" becomes a%26b%3Dc, so its & cannot start
// another parameter. With nothing set, the address has no question mark.
TEST(ScheduledPaths, SearchQueriesPutTheTextFirst) {
  struct Case {
    models::SearchParams params;
    const char* url;
  } cases[] = {
      {{}, "https://s.example/api/v1/emails/search/body"},
      {{.limit = 10}, "https://s.example/api/v1/emails/search/body?limit=10"},
      {{.query = "a&b=c", .skip = 1}, "https://s.example/api/v1/emails/search/body?query=a%26b%3Dc&skip=1"},
      {{.query = ""}, "https://s.example/api/v1/emails/search/body?query="},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::search_url(kBase, c.params), c.url);
}

// Path encoding differs from the query encoding above: a space becomes %20 and ~ stays. An id that
// is only "." or ".." has its dots encoded as well, since a plain one would be a step in the path.
// In "../../x" the dots may stay, because the encoded slashes make it one longer segment.
TEST(ScheduledPaths, AMailIdIsOneSegmentWhateverItHolds) {
  struct Case {
    const char* id;
    const char* url;
  } cases[] = {
      {"6f1c-9A_b.e~", "https://s.example/api/v1/emails/6f1c-9A_b.e~"},
      {"../../x", "https://s.example/api/v1/emails/..%2F..%2Fx"},
      {"..", "https://s.example/api/v1/emails/%2E%2E"},
      {".", "https://s.example/api/v1/emails/%2E"},
      {"a/b?c#d", "https://s.example/api/v1/emails/a%2Fb%3Fc%23d"},
      {"예약 1", "https://s.example/api/v1/emails/%EC%98%88%EC%95%BD%201"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::one_mail_url(kBase, c.id), c.url) << c.id;
  // The file address encodes the id by the same rule, and chunk_size appears only when a value is
  // given.
  EXPECT_EQ(paths::message_file_url(kBase, "m", std::nullopt), "https://s.example/api/v1/emails/m/file");
  EXPECT_EQ(paths::message_file_url(kBase, "m", 65536), "https://s.example/api/v1/emails/m/file?chunk_size=65536");
  EXPECT_EQ(paths::message_file_url(kBase, "..", 1), "https://s.example/api/v1/emails/%2E%2E/file?chunk_size=1");
  EXPECT_EQ(paths::status_counts_url(kBase), "https://s.example/api/v1/emails/status/counts");
}

// Separators are removed first and the front is trimmed afterwards: "../../etc/mail.eml" becomes
// "....etcmail.eml" and then "etcmail.eml". Trimming takes dots and spaces in any mix at the
// front, including the ideographic and no-break spaces, but only spaces at the end, so "x..eml. "
// keeps its last dot. If nothing is left, the name is scheduled.eml; a name without an extension
// gets none added.
TEST(ScheduledPaths, EmlFileNamesLoseSeparatorsAndLeadingDots) {
  struct Case {
    const char* given;
    const char* sent;
  } cases[] = {
      {"../../etc/mail.eml", "etcmail.eml"},
      {". report.eml", "report.eml"},
      {" .\r\n. ", "scheduled.eml"},
      {"", "scheduled.eml"},
      {"report", "report"},
      {"\xE3\x80\x80" "예약.eml\xC2\xA0", "예약.eml"},
      {"a\\b/c.eml", "abc.eml"},
      {"x..eml. ", "x..eml."},
  };
  for (const auto& c : cases) EXPECT_EQ(service::sanitize_eml_filename(c.given), c.sent) << c.given;
  // The explicit length is needed because a plain C string would end at the zero byte. That byte
  // is dropped from the name.
  EXPECT_EQ(service::sanitize_eml_filename(std::string_view("a\0b", 3)), "ab");
}

}  // namespace
}  // namespace brimlet::mail::scheduled_send
