// The Gmail query of a server search, under several time zones: the dates are UTC dates whatever the zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "mail/gmail_query/gmail_query.h"
#include "mail/server_search/gmail_run.h"

namespace brimlet {
namespace {

namespace ssgq = mail::gmail_query;
namespace ss = mail::server_search;

// Runs each case once per zone in GetParam(). setenv alone need not reach the C library's time
// conversion, so tzset follows each change of TZ, and TearDown removes the variable so that the
// zone does not carry over into later tests.
class GmailQuery : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ::setenv("TZ", GetParam(), 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_P(GmailQuery, TermsInTheirOrder) {
  using Filters = mail::search::SearchFilters;
  // Shortens the calls below: an omitted filter or category means none. A result without a value
  // means there is nothing to search for.
  auto q = [](std::string query, Filters f = {}, std::optional<std::string> category = std::nullopt) {
    return ssgq::build_q(query, f, category);
  };
  EXPECT_EQ(q("project  plan"), std::optional<std::string>(R"("project" "plan")"));
  // Quotes and backslashes are removed from a word, not escaped, so a"b\c becomes abc. A word made
  // only of them disappears, and if no word is left there is no query.
  EXPECT_EQ(q("a\"b\\c d"), std::optional<std::string>(R"("abc" "d")"));
  EXPECT_FALSE(q(" \"\\ \" "));
  EXPECT_EQ(q("x\xe3\x80\x80y"), std::optional<std::string>(R"("x" "y")"));  // an ideographic space

  Filters ann;
  ann.from = std::vector<std::string>{"ann"};
  EXPECT_EQ(q("", ann), std::optional<std::string>(R"(from:"ann")"));
  Filters two;
  two.from = std::vector<std::string>{"a", "  ", "b"};
  // Braces are Gmail's OR group, used when more than one address remains; the blank entry between
  // a and b is dropped.
  EXPECT_EQ(q("", two), std::optional<std::string>(R"({from:"a" from:"b"})"));
  Filters blanks;
  blanks.to = std::vector<std::string>{" ", "\"\""};
  EXPECT_FALSE(q("", blanks));

  struct DateCase {
    std::optional<std::string> after, before;
    std::optional<std::string> q;
  };
  // Bounds are converted to UTC and then widened by a day. 10:00 at +09:00 on 2 March is 01:00 UTC
  // the same day, giving after 1 March; 00:30 at +09:00 on 2 March is 15:30 UTC on 1 March, giving
  // before 2 March. A date without a time, or unreadable text, adds no term.
  const std::vector<DateCase> dates = {
      {"2024-03-02T10:00:00+09:00", std::nullopt, "after:2024/03/01"},
      {std::nullopt, "2024-03-02T00:30:00+09:00", "before:2024/03/02"},
      {"2024-03-01T23:30:00-05:00", std::nullopt, "after:2024/03/01"},
      {"2024-03-02", std::nullopt, std::nullopt},
      {"soon", "  ", std::nullopt},
  };
  for (const auto& d : dates) {
    Filters f;
    f.date_after = d.after;
    f.date_before = d.before;
    EXPECT_EQ(q("", f), d.q) << d.after.value_or("-") << " " << d.before.value_or("-");
  }

  Filters state;
  state.read_status = mail::search::ReadStatus::unread;
  state.is_flagged = true;
  state.subject = " plan ";
  EXPECT_EQ(q("x", state), std::optional<std::string>(R"("x" subject:"plan" is:unread is:starred)"));
  // None of these four settings adds a term, so a search made of them alone yields no query at
  // all.
  Filters nothing;
  nothing.read_status = mail::search::ReadStatus::all;
  nothing.is_flagged = false;
  nothing.has_attachments = true;
  nothing.to_me = true;
  EXPECT_FALSE(q("", nothing));
  EXPECT_FALSE(q("", nothing, std::string("updates")));  // a category alone is no search
  EXPECT_EQ(q("x", {}, std::string("updates")), std::optional<std::string>(R"("x" in:inbox category:updates)"));
}

INSTANTIATE_TEST_SUITE_P(Zones, GmailQuery, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

TEST(GmailSearchScope, AllMailCategoriesAndLabels) {
  using F = ss::scope::FolderRef;
  // All Mail gives a scope with neither label nor category, and it wins over a label listed beside
  // it, since it already covers that label's mail.
  EXPECT_EQ(ss::gmail_run::gmail_scope({F{"a", "____ALL_MAIL____"}}), ss::gmail_run::GmailScope{});
  EXPECT_EQ(ss::gmail_run::gmail_scope({F{"l", "Label_7"}, F{"a", "____ALL_MAIL____"}}), ss::gmail_run::GmailScope{});
  // The lower-case category path becomes a category name with its prefix cut off, while
  // CATEGORY_PERSONAL below stays a label id.
  EXPECT_EQ(ss::gmail_run::gmail_scope({F{"c", "category_updates"}}),
            (ss::gmail_run::GmailScope{{}, std::string("updates")}));
  EXPECT_EQ(ss::gmail_run::gmail_scope({F{"c", "CATEGORY_PERSONAL"}}),
            (ss::gmail_run::GmailScope{{"CATEGORY_PERSONAL"}, std::nullopt}));
  EXPECT_EQ(ss::gmail_run::gmail_scope({F{"l", "Label_7"}}), (ss::gmail_run::GmailScope{{"Label_7"}, std::nullopt}));
  EXPECT_EQ(ss::gmail_run::gmail_scope({F{"i", "INBOX"}, F{"l", "Label_7"}}),
            (ss::gmail_run::GmailScope{{"INBOX", "Label_7"}, std::nullopt}));
}

}  // namespace
}  // namespace brimlet
