// The feed as the download server writes it, and the decision whether it offers an update: only a newer version
// is one.
#include <gtest/gtest.h>

#include "platform/updater/feed.h"

namespace brimlet {
namespace {

using namespace platform::updater;

// Writes feed texts around a given version, reads them with parse_feed and asks newer_update
// whether the record beats version 2.0.6. The feed lists two systems, so the tests also show which
// entry is picked. Broken feeds must fail in parse_feed, before any version is compared, and
// feed_url is checked separately for the address.
std::string update_feed_text(const std::string& version) {
  return R"({"version": ")" + version +
         R"(", "notes": "Fixes", "pub_date": "2026-01-05T09:00:00Z", "platforms": {"linux-x86_64": )"
         R"({"url": "https://dl.example/brimlet", "signature": "c2ln"}, "darwin-aarch64": {"url": "x", "signature": "y"}}})";
}

TEST(UpdateFeed, OffersOnlyANewerVersion) {
  const auto current = *manifest::parse_semver("2.0.6");
  struct Case {
    const char* version;
    bool offered;
  };
  // Semantic version order decides: a pre-release comes before its own release, so 2.0.6-rc.1 is
  // older and 2.0.7-rc.1 newer than 2.0.6, and build data after a plus does not count.
  for (const Case c : {Case{"9.9.9", true}, Case{"2.0.7", true}, Case{"2.0.6", false}, Case{"1.0.0", false},
                       Case{"2.0.6-rc.1", false}, Case{"2.0.7-rc.1", true}, Case{"2.0.6+rebuild", false}}) {
    auto record = parse_feed(update_feed_text(c.version));
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(newer_update(*record, current).has_value(), c.offered) << c.version;
  }
  auto record = parse_feed(update_feed_text("9.9.9"));
  ASSERT_TRUE(record);
  // These come from the linux-x86_64 entry; the other system's would be "x" and "y".
  EXPECT_EQ(record->url, "https://dl.example/brimlet");
  EXPECT_EQ(record->signature, "c2ln");
  EXPECT_EQ(record->notes, "Fixes");
  EXPECT_EQ(record->pub_date, "2026-01-05T09:00:00Z");
}

TEST(UpdateFeed, RefusesFeedsItCannotTrustToMean) {
  // The later bodies are valid JSON and fail on one point each, such as no entry for this system,
  // no signature, or a version given as a number.
  for (const char* body : {"", "[]", "{\"version\": \"9.9.9\"}", "{\"version\": \"v9\", \"platforms\": {}}",
                           R"({"version": "9.9.9", "platforms": {"darwin-aarch64": {"url": "x", "signature": "y"}}})",
                           R"({"version": "9.9.9", "platforms": {"linux-x86_64": {"url": "x"}}})",
                           R"({"version": 9, "platforms": {"linux-x86_64": {"url": "x", "signature": "y"}}})"}) {
    auto record = parse_feed(body);
    ASSERT_FALSE(record) << body;
    EXPECT_TRUE(record.error().starts_with("error.updater.feed_invalid: ")) << record.error();
  }
}

TEST(UpdateFeed, TheTargetIsThisSystem) {
  EXPECT_EQ(feed_url("https://dl.example/desktop/latest/{{target}}/latest.json"),
            "https://dl.example/desktop/latest/linux/latest.json");
  // Every placeholder is replaced, with the bare system name and not the longer key used inside
  // the feed.
  EXPECT_EQ(feed_url("https://dl.example/{{target}}/{{target}}"), "https://dl.example/linux/linux");
}

}  // namespace
}  // namespace brimlet
