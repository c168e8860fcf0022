// The failure ledger: counts through failed, skipped and resolved runs, the dead-letter period, what is stored
// and refused, and a ledger larger than a user setting may be.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../db/db_test_support.h"
#include "sync/gmail_provider/ledger.h"
#include "sync/gmail_provider/provider.h"

namespace brimlet::sync::gmail_provider {
namespace {

TEST(GmailLedger, RetryPlanAndCounts) {
  // Counts up to 4 every run; a dead letter at 25, 45, ...; 5 just exhausted is skipped.
  const Ledger ledger{{"a0", 0}, {"a1", 1}, {"a4", 4}, {"d5", 5}, {"d6", 6}, {"d24", 24}, {"d25", 25}, {"d45", 45}, {"x", 2}};
  auto plan = plan_retry(ledger, {"x"});
  EXPECT_EQ(plan.skipped, (std::vector<std::string>{"d24", "d5", "d6"}));
  EXPECT_EQ(plan.retry, (std::vector<std::pair<std::string, std::int64_t>>{
                            {"a0", 0}, {"a1", 1}, {"a4", 4}, {"d25", 25}, {"d45", 45}}));

  Ledger after = ledger;
  apply_delta(after, RetryDelta{.skipped = {"d5", "gone"},
                                .resolved = {{"a0", 0}, {"a1", 0}},  // a1 changed since it was read: kept
                                .failed = {"a4", "new"}});
  EXPECT_EQ(after.at("d5"), 6);
  EXPECT_FALSE(after.contains("gone"));  // a skipped id is never re-created
  EXPECT_FALSE(after.contains("a0"));
  EXPECT_EQ(after.at("a1"), 1);
  EXPECT_EQ(after.at("a4"), 5);
  EXPECT_EQ(after.at("new"), 1);
  EXPECT_EQ(newly_exhausted(after), std::vector<std::string>{"a4"});

  Ledger counts;
  for (int run = 0; run < 5; ++run) add_failures(counts, {"m"});
  EXPECT_EQ(counts.at("m"), kExhaustedCount);
  EXPECT_EQ(ledger_text({{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})");

  struct Text {
    const char* text;
    bool ok;
  } texts[] = {{"{}", true}, {R"({"a":3})", true}, {R"({"a":-1})", true}, {R"({"a":1.5})", false},
               {R"({"a":"1"})", false}, {"[]", false}, {R"({"a":1,"a":2})", false}, {R"({"a":18446744073709551615})", false}};
  for (const auto& t : texts) EXPECT_EQ(parse_ledger(t.text).has_value(), t.ok) << t.text;
}

TEST(GmailLedger, StoredRecordsAndHeldSaves) {
  test::TempDir dir;
  auto pool = test::migrated_pool(dir.path());
  EXPECT_EQ(test::run(load_pending_failures_strict(pool, "acc")), Ledger{});
  ASSERT_TRUE(test::run(record_failures(pool, "acc", {"m2", "m1"})));
  ASSERT_TRUE(test::run(record_failures(pool, "acc", {"m1"})));
  ASSERT_TRUE(test::run(note_held(pool, "acc", "m1")));  // present: keeps its count
  ASSERT_TRUE(test::run(note_held(pool, "acc", "h")));
  ASSERT_TRUE(test::run(note_held(pool, "acc", "h")));
  EXPECT_EQ(test::scalar(pool, "SELECT value FROM settings WHERE scope = 'account:acc' AND key = 'gmailSyncFailures'"),
            R"({"h":0,"m1":2,"m2":1})");

  // Far above the 16 KiB a user setting may hold: still written and read back.
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back("18c2f0a9b1d2" + std::to_string(100000 + i));
  ASSERT_TRUE(test::run(record_failures(pool, "acc", many)));
  auto big = test::run(load_pending_failures_strict(pool, "acc"));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->size(), 2003u);

  test::exec(pool, "UPDATE settings SET value = '{\"a\":\"x\"}' WHERE key = 'gmailSyncFailures'");
  auto refused = test::run(load_pending_failures_strict(pool, "acc"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, provider::SyncErrorKind::Storage);
  EXPECT_TRUE(refused.error().message.starts_with("gmailSyncFailures parse failed: ")) << refused.error().message;
  // A ledger that cannot be read is not overwritten by a record.
  EXPECT_FALSE(test::run(record_failures(pool, "acc", {"z"})));
  EXPECT_EQ(test::scalar(pool, "SELECT value FROM settings WHERE key = 'gmailSyncFailures'"), R"({"a":"x"})");
}

}  // namespace
}  // namespace brimlet::sync::gmail_provider
