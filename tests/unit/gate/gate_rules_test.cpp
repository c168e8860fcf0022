// The start gate's plain rules: the notice document's strict reading, periods, versions, which pages may be shown
// and their navigation keys, and the decision table.
#include <gtest/gtest.h>

#include "gate/manager.h"
#include "gate/support.h"

namespace brimlet::gate {
namespace {

using models::GateDecision;
using Kind = GateDecision::Kind;
// In milliseconds since the Unix epoch. The periods in this file are placed around this instant,
// so changing it means changing them too.
constexpr std::int64_t kNow = 1'900'000'000'000;  // 2030-03-17T17:46:40Z
// Pages may be shown on this host or on a host below it, such as notice.zeph.test.
constexpr const char* kDomain = "zeph.test";

// Builds a period as JSON text. The extra part goes in verbatim before the closing brace, so it
// must begin with a comma to continue the object.
std::string period(const char* start, const char* end, const char* extra = "") {
  return std::string(R"({"start":")") + start + R"(","end":")" + end + "\"" + extra + "}";
}
// An hour that contains kNow, 46 minutes and 40 seconds after its start.
const std::string kCurrent = period("2030-03-17T17:00:00Z", "2030-03-17T18:00:00Z");

// Runs a document through parsing and the decision as one step. A document that does not parse
// fails the test through EXPECT_TRUE, so the None returned then cannot pass for a real decision.
// ASSERT_TRUE cannot be used here, as it returns void from a function with a result.
Kind decide(const std::string& doc, const char* installed = "2.0.6") {
  auto notice = models::parse_notice(doc);
  EXPECT_TRUE(notice) << doc << ": " << (notice ? "" : notice.error());
  if (!notice) return Kind::None;
  return decider::decide(*notice, kNow, installed, kDomain).kind;
}

// Strict means strict about known members: a wrong type or a repeated member refuses the whole
// document, while unknown members are ignored. An empty object is valid and reads as schema
// version 0.
TEST(GateRules, ParsingIsStrict) {
  EXPECT_TRUE(models::parse_notice("{}"));
  EXPECT_EQ(models::parse_notice("{}")->schema_version, 0);
  EXPECT_TRUE(models::parse_notice(R"({"other":1,"maintenance":{"x":2}})"));
  // Among these, active and scope are strings where a boolean and an array belong, and min_version
  // is a number where a string belongs. "[]" is valid JSON but not an object.
  for (const char* bad : {R"({"maintenance":{"active":"yes"}})", R"({"schema_version":1,"schema_version":1})",
                          R"({"maintenance":{"scope":"all"}})", R"({"force_update":{"desktop_v2":{"min_version":2}}})",
                          "[]", "not json"}) {
    EXPECT_FALSE(models::parse_notice(bad)) << bad;
  }
}

TEST(GateRules, PeriodsVersionsAndPages) {
  // The start belongs to the period and the end does not: kNow equal to the start is inside, and
  // equal to the end, as in the next check, is outside.
  EXPECT_TRUE(support::is_within(kNow, "2030-03-17T17:46:40Z", "2030-03-17T18:00:00Z"));
  EXPECT_FALSE(support::is_within(kNow, "2030-03-17T17:00:00Z", "2030-03-17T17:46:40Z"));
  // Offsets are honoured: 02:00 at +09:00 on the 18th is 17:00Z on the 17th, so this is the same
  // hour as kCurrent.
  EXPECT_TRUE(support::is_within(kNow, "2030-03-18T02:00:00+09:00", "2030-03-18T03:00:00+09:00"));
  // A blank or missing bound does not make the period open-ended; nothing is within it.
  EXPECT_FALSE(support::is_within(kNow, " ", "2030-03-17T18:00:00Z"));
  EXPECT_FALSE(support::is_within(kNow, std::nullopt, "2030-03-17T18:00:00Z"));

  // A part counts by its leading digits, so "6-beta" is 6. A part with none, such as "x", is 0,
  // and so is one too large for 64 bits.
  EXPECT_EQ(support::split_version("2.0.6-beta"), (std::vector<std::uint64_t>{2, 0, 6}));
  EXPECT_EQ(support::split_version("3.x"), (std::vector<std::uint64_t>{3, 0}));
  EXPECT_EQ(support::split_version("99999999999999999999999.1"), (std::vector<std::uint64_t>{0, 1}));

  struct Page {
    const char* url;
    bool allowed;
  };
  // Needed are https and a host equal to the domain or ending in a dot and the domain, in any
  // letter case; a port is no obstacle. "evilzeph.test" ends in the same letters but lacks the
  // dot. Browsers read the backslash in one row as a slash, which would make evil.example the
  // host, so that address is refused.
  for (const auto& p : std::vector<Page>{{"https://zeph.test/n", true},
                                         {"https://Notice.Zeph.Test:8443/n?q#f", true},
                                         {"http://zeph.test/n", false},
                                         {"https://evilzeph.test/n", false},
                                         {"https://zeph.test.evil/n", false},
                                         {"https://127.0.0.1/n", false},
                                         {"https://user@zeph.test/n", false},
                                         {"https://evil.example\\@zeph.test/", false},
                                         {"  ", false},
                                         {"zeph.test/n", false}}) {
    EXPECT_EQ(support::is_allowed_url(p.url, kDomain), p.allowed) << p.url;
  }
  // The key keeps scheme, lower-cased host and path; port, query and fragment are dropped, so
  // addresses differing only in those share a key.
  EXPECT_EQ(nav_allow::key("https://Notice.Zeph.Test:8443/a/b?q=1#f"), std::optional<std::string>("https://notice.zeph.test/a/b"));
  EXPECT_FALSE(nav_allow::key("mailto:x@y"));
}

// The order of precedence: a blackout beats a notice and a forced update, and maintenance that is
// inactive lets the forced update through. Schema version 2 gives None even inside a blackout.
TEST(GateRules, DecisionTable) {
  const std::string block = R"("blackout_period":)" + kCurrent;
  const std::string notice = R"("notice_period":)" + period("2030-03-17T17:00:00Z", "2030-03-17T18:00:00Z",
                                                             R"(,"modified_at":"K1","url":"https://zeph.test/n")");
  // Gives a member without outer braces, so that the rows can join it with others by commas.
  // active and scope are inserted as raw JSON.
  auto maintenance = [](const std::string& active, const std::string& scope, const std::string& periods) {
    return R"("maintenance":{"active":)" + active + R"(,"scope":)" + scope + "," + periods + "}";
  };
  auto force = [](const char* min) { return std::string(R"("force_update":{"desktop_v2":{"min_version":")") + min + "\"}}"; };
  struct Case {
    const char* name;
    std::string doc;
    const char* installed;
    Kind want;
  };
  const std::vector<Case> cases = {
      {"schema 2 inside a blackout", "{\"schema_version\":2," + maintenance("true", R"(["all"])", block) + "}", "2.0.6",
       Kind::None},
      {"blackout", "{" + maintenance("true", R"(["all"])", block) + "}", "2.0.6", Kind::MaintenanceBlock},
      {"inactive", "{" + maintenance("false", R"(["all"])", block) + "," + force("9") + "}", "2.0.6", Kind::ForceUpdate},
      {"scope without all", "{" + maintenance("true", R"(["desktop"])", block + "," + notice) + "}", "2.0.6", Kind::None},
      {"blackout and notice", "{" + maintenance("true", R"(["all"])", block + "," + notice) + "}", "2.0.6",
       Kind::MaintenanceBlock},
      {"blackout before forced update", "{" + maintenance("true", R"(["all"])", block) + "," + force("9") + "}", "2.0.6",
       Kind::MaintenanceBlock},
      {"notice", "{" + maintenance("true", R"(["all"])", notice) + "}", "2.0.6", Kind::Notice},
      {"equal with a trailing zero", "{" + force("2.0.6.0") + "}", "2.0.6", Kind::None},
      {"2.0.10 is newer", "{" + force("2.0.10") + "}", "2.0.6", Kind::ForceUpdate},
      {"2.1 is newer", "{" + force("2.1") + "}", "2.0.6", Kind::ForceUpdate},
      {"2.0.5-rc is older", "{" + force("2.0.5-rc") + "}", "2.0.6", Kind::None},
      {"blank minimum", "{" + force(" ") + "}", "2.0.6", Kind::None},
      {"legacy entry only", R"({"force_update":{"desktop":{"min_version":"9.9.9"}}})", "2.0.6", Kind::None},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.doc, c.installed), c.want) << c.name;

  auto parsed = models::parse_notice("{" + maintenance("true", R"(["all"])", notice) + R"(,"title":{"ko":"t"}})");
  ASSERT_TRUE(parsed) << parsed.error();
  auto decided = decider::decide(*parsed, kNow, "2.0.6", kDomain);
  // The members are expected in this order, which is not alphabetical, so to_json must keep
  // insertion order. The key comes from the period's modified_at.
  EXPECT_EQ(models::to_json(decided).dump(),
            R"({"kind":"notice","url":"https://zeph.test/n","key":"K1","title":null})");
  // The same notice judged for another domain loses its page address, since zeph.test is not on
  // other.test.
  auto elsewhere = decider::decide(*parsed, kNow, "2.0.6", "other.test");
  EXPECT_EQ(elsewhere.url, std::nullopt);
}

}  // namespace
}  // namespace brimlet::gate
