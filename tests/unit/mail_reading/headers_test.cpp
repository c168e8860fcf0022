// The header block as the headers view shows it: order kept, folded lines joined, nothing decoded.
#include <gtest/gtest.h>

#include "mail/reading/headers.h"

namespace brimlet::mail::reading {
namespace {

TEST(ParseRawHeaders, KeepsOrderJoinsFoldsAndStopsAtTheBody) {
  struct Case {
    std::string raw;
    std::vector<MailHeader> expected;
  };
  const Case cases[] = {
      {"Subject: =?UTF-8?B?7JWI?=\r\nReceived: from a\r\n\tby b\r\n  with c\r\nReceived: from d\r\n\r\nBody: no\r\n",
       {{"Subject", "=?UTF-8?B?7JWI?="}, {"Received", "from a by b with c"}, {"Received", "from d"}}},
      {"X-Empty:\r\n folded\r\nNoColon\r\n", {{"X-Empty", "folded"}, {"NoColon", ""}}},
      {"  orphan fold\r\nA : b: c \n", {{"A", "b: c"}}},
      {"Bad: \xff\xfe ok\r\n", {{"Bad", "\xef\xbf\xbd\xef\xbf\xbd ok"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_raw_headers(c.raw), c.expected) << c.raw;
}

}  // namespace
}  // namespace brimlet::mail::reading
