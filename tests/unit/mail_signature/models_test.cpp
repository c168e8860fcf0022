/*
 * Checks the signature record's helpers one at a time: its JSON form, the reading of source texts,
 * the size error, the title cut, the filling of placeholders and the text of update times. The
 * tests share no fixture or data. The last one changes the process's time zone and has to put it
 * back.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

#include "error/ipc_error_json.h"
#include "mail/signature/models.h"
#include "mail/signature/storage.h"

namespace brimlet::mail::signature::models {
namespace {

TEST(SignatureRecord, JsonKeepsTheRecordOrder) {
  Signature s{"row-1", "acc", "local-ab", "T", "<p>x</p>", false, true, SignatureSource::local, "2026-01-02T03:04:05+00:00"};
  EXPECT_EQ(to_json(s).dump(),
            R"~({"id":"row-1","account_id":"acc","signature_id":"local-ab","title":"T","html_content":"<p>x</p>",)~"
            R"~("is_default":false,"is_editable":true,"source":"local","updated_at":"2026-01-02T03:04:05+00:00"})~");
}

TEST(SignatureRecord, SourceTextsAndTheirReading) {
  EXPECT_EQ(parse_source("local"), SignatureSource::local);
  EXPECT_EQ(parse_source("appconfig"), SignatureSource::appconfig);
  // Matching is exact, so "Local" is not local, and any text that is not known reads as server.
  for (const char* other : {"server", "SERVER", "Local", "", "x"}) EXPECT_EQ(parse_source(other), SignatureSource::server);
}

TEST(SignatureRecord, SizeErrorNamesSizeAndLimitAsByteTexts) {
  nlohmann::ordered_json out;
  // Sizes are shown in units of 1024 bytes: 600,000 / 1024 = 585.94, written as 585.9 KB.
  error::to_json(out, to_ipc_error(SignatureTooLarge{600'000}));
  EXPECT_EQ(out.dump(),
            R"~({"code":"VALIDATION","message":"error.signature.too_large","params":{"limit":"500.0 KB","size":"585.9 KB"}})~");
}

TEST(SignatureRecord, TitleCutCountsScalarsNotBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::string hangul50;
  for (int i = 0; i < 50; ++i) hangul50 += "한";
  // The limit is 50 scalars: fifty Hangul syllables take 150 bytes and stay whole, and a four-byte
  // emoji in 50th place is kept uncut. Blanks are not trimmed.
  const std::vector<Case> cases{
      {std::string(60, 'a'), std::string(50, 'a')},
      {hangul50 + "글", hangul50},
      {hangul50, hangul50},
      {"  spaced  ", "  spaced  "},
      {std::string(49, 'a') + "\xF0\x9F\x98\x80" + "z", std::string(49, 'a') + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_title(c.in), c.out);
}

TEST(SignatureRecord, PlaceholdersFillSenderEscapedAndEmptyTheRest) {
  struct Case {
    std::string html;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::string out;
  };
  // Only the filled-in values are escaped, not the markup around them. The name goes in before the
  // address, so "${email}" inside a name is filled as well.
  const std::vector<Case> cases{
      {"${display_name} <${email}> ${company}${job_title}${department}${mobile}", "Kim", "k@x.io", "Kim <k@x.io> "},
      {"${email}/${email} {email}", std::nullopt, "a@b", "a@b/a@b {email}"},
      {"[${display_name}]", std::nullopt, std::nullopt, "[]"},
      {"${display_name}", "<img src=x onerror=1> & \"q\"", "e", "&lt;img src=x onerror=1&gt; &amp; &quot;q&quot;"},
      {"${display_name}", "Kim ${email}", "k@x.io", "Kim k@x.io"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_placeholders(c.html, c.name, c.email), c.out) << c.html;
}

// The rows' times are UTC whatever zone the machine is in.
TEST(SignatureRecord, UpdateTimesUseTheFewestFractionDigits) {
  using namespace std::chrono;
  const sys_time<nanoseconds> base = sys_days{year{2026} / 12 / 28} + hours{5};
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    // The fraction has 0, 3, 6 or 9 digits, hence .120 and not .12.
    EXPECT_EQ(storage::updated_at_text(base), "2026-12-28T05:00:00+00:00") << zone;
    EXPECT_EQ(storage::updated_at_text(base + milliseconds{120}), "2026-12-28T05:00:00.120+00:00") << zone;
    EXPECT_EQ(storage::updated_at_text(base + microseconds{1}), "2026-12-28T05:00:00.000001+00:00") << zone;
    EXPECT_EQ(storage::updated_at_text(base + nanoseconds{7}), "2026-12-28T05:00:00.000000007+00:00") << zone;
  }
  // TZ belongs to the whole process, so later tests would inherit the last zone. The checks above
  // are EXPECTs, which carry on after a failure and let this run.
  if (saved.empty()) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved.c_str(), 1);
  }
  ::tzset();
}

}  // namespace
}  // namespace brimlet::mail::signature::models
