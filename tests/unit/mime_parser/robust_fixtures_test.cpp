// Real-world damage that readers are expected to survive (tests/fixtures/mime/robust): repeated and reused
// boundaries, multiparts closed early or holding no part, a header block broken across lines, a time past the end
// of the day. Each shape must keep the text, the HTML and the attachment names a reader shows.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mime_parser/mail/message_date.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::mime_parser {
namespace {

std::string robust_fixture(std::string_view name) {
  std::ifstream in(std::filesystem::path("tests/fixtures/mime/robust") / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(MimeRobustFixtures, TextHtmlAndAttachmentNamesSurvive) {
  struct Case {
    const char* fixture;
    const char* text;  // in the text body (empty: no text body expected to carry anything particular)
    const char* html;  // in the HTML body
    std::vector<std::string> attachments;
  };
  const std::vector<Case> cases = {
      {"repeated-delimiter.eml", "related html root", "<p>related <b>html</b> root</p>", {"logo.png"}},
      {"repeated-boundary-parameter.eml", "plain text body", "<p>html body</p>", {}},
      {"nested-same-boundary.eml", "nested plain", "<p>nested html</p>", {"report.pdf"}},
      {"closed-early.eml", "text before the early close", "text before the early close", {"late.pdf"}},
      {"no-part.eml", "the only text sits where the parts should be", "the only text sits where the parts should be",
       {}},
      {"empty-multipart.eml", "outer text", "outer text", {"notes.txt"}},
      {"malformed-header-block.eml", "plain \xC3\xA9t\xC3\xA9", "<p>html \xC3\xA9t\xC3\xA9</p>", {}},
      {"out-of-range-time.eml", "body under an odd date", "body under an odd date", {}},
  };
  for (const auto& c : cases) {
    const std::string raw = robust_fixture(c.fixture);
    ASSERT_FALSE(raw.empty()) << c.fixture;
    const mail::ParsedMessage parsed = mail::parse_all_with(raw);
    EXPECT_NE(parsed.body_text.value_or("").find(c.text), std::string::npos)
        << c.fixture << ": text " << parsed.body_text.value_or("(none)");
    EXPECT_NE(parsed.body_html.value_or("").find(c.html), std::string::npos)
        << c.fixture << ": html " << parsed.body_html.value_or("(none)");
    std::vector<std::string> names;
    for (const auto& a : parsed.header.attachments)
      if (!a.is_inline || a.filename) names.push_back(a.filename.value_or("(no name)"));
    EXPECT_EQ(names, c.attachments) << c.fixture;
    EXPECT_EQ(parsed.header.has_attachments, !c.attachments.empty()) << c.fixture;
  }
}

// Where the parts land in the tree: parts after an early close stay children of their multipart, and a nested
// multipart that reuses its parent's boundary gives the delimiters after its close back to the parent.
TEST(MimeRobustFixtures, PartsLandInTheirContainers) {
  using Ids = std::vector<std::size_t>;
  struct Case {
    const char* fixture;
    std::vector<Ids> children;  // of each multipart part, in part order
  };
  const std::vector<Case> cases = {
      {"nested-same-boundary.eml", {{1, 4}, {2, 3}}},
      {"closed-early.eml", {{1, 2}}},
      {"repeated-delimiter.eml", {{1, 2}}},
      {"empty-multipart.eml", {{1, 2, 3}, {}}},
  };
  for (const auto& c : cases) {
    const std::string raw = robust_fixture(c.fixture);
    auto m = MessageParser::default_().parse(raw);
    ASSERT_TRUE(m) << c.fixture;
    std::vector<Ids> children;
    for (const auto& p : m->parts)
      if (p.body.kind == PartType::Kind::Multipart) children.push_back(p.body.children);
    EXPECT_EQ(children, c.children) << c.fixture;
  }
}

TEST(MimeRobustFixtures, TimePastTheEndOfTheDayCarriesIntoTheNextDay) {
  const std::string raw = robust_fixture("out-of-range-time.eml");
  struct Case {
    const char* date;
    const char* expected;  // none: no date
  };
  const std::vector<Case> cases = {
      {"Wed, 31 Jan 2024 24:00:00 +0900", "2024-02-01T00:00:00+09:00"},
      {"Wed, 31 Jan 2024 23:60:00 -0500", "2024-02-01T00:00:00-05:00"},
      {"Sun, 31 Dec 2023 23:59:75 +0000", "2024-01-01T00:00:15+00:00"},
      {"Thu, 29 Feb 2024 10:00:00 +0000", "2024-02-29T10:00:00+00:00"},
      {"Fri, 30 Feb 2024 10:00:00 +0000", nullptr},  // a day the month does not have is no date
  };
  // The carry is plain arithmetic on the sender's own offset: the reader's zone changes nothing.
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  for (const char* tz : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    ::setenv("TZ", tz, 1);
    ::tzset();
    const mail::ParsedMessage parsed = mail::parse_all_with(raw);
    EXPECT_EQ(parsed.header.date.value_or("(none)"), "2024-02-01T00:00:00+09:00") << tz;
    for (const auto& c : cases) {
      auto picked = mail::pick_date(nullptr, c.date);
      EXPECT_EQ(picked.has_value(), c.expected != nullptr) << c.date << " " << tz;
      if (picked && c.expected) {
        EXPECT_EQ(picked->to_rfc3339(), c.expected) << c.date << " " << tz;
      }
    }
  }
  if (saved) {
    ::setenv("TZ", saved_tz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace brimlet::mime_parser
