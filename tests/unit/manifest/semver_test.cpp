// The version order the updater decides by: releases above their pre-releases, pre-release identifiers compared
// as numbers or as text, build metadata ignored, malformed versions refused.
#include <gtest/gtest.h>

#include "manifest/semver.h"

namespace brimlet {
namespace {

using manifest::compare;
using manifest::parse_semver;

int semver_order(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  if (!x || !y) return 99;
  auto c = compare(*x, *y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

TEST(SemVer, OrdersVersionsAsTheUpdaterNeeds) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"2.0.6", "2.0.6", 0},
      {"9.9.9", "2.0.6", 1},
      {"1.0.0", "2.0.6", -1},
      {"2.0.10", "2.0.9", 1},  // numbers, not text
      {"2.10.0", "2.9.9", 1},
      {"2.0.6-beta.1", "2.0.6", -1},
      {"2.0.7-alpha", "2.0.6", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric identifiers below alphanumeric ones
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},
      {"1.0.0-rc.1", "1.0.0", -1},
      {"2.0.6+build.7", "2.0.6", 0},  // build metadata plays no part
      {"18446744073709551615.0.0", "2.0.6", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(semver_order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(SemVer, RefusesWhatIsNotASemanticVersion) {
  for (const char* bad : {"", "2", "2.0", "v2.0.6", "2.0.6.1", "02.0.6", "2.0.06", "2.0.6-", "2.0.6-01", "2.0.6-a..b",
                          "2.0.6+", "2.0.x", "-1.0.0", " 2.0.6", "18446744073709551616.0.0", "2.0.6-ä"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  auto v = parse_semver("2.0.6");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 2u);
  EXPECT_EQ(v->minor, 0u);
  EXPECT_EQ(v->patch, 6u);
  EXPECT_TRUE(v->pre_release.empty());
}

}  // namespace
}  // namespace brimlet
