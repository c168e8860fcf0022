// The idle merge of the search index's segments: when it starts, that it ends at one segment with the same
// answers, that a merge cut short leaves a sound index and carries on, and that a damaged segment record is refused
// rather than read as a count.
#include <gtest/gtest.h>

#include <vector>

#include "segment_merge_fixture.h"

namespace brimlet::test {
namespace {

namespace search = mail::search;

TEST(SegmentRecord, DecodesBothLayoutsAndRefusesDamagedRecords) {
  using Bytes = std::vector<unsigned char>;
  // Two levels: level 0 holds segments of 3 and 10 pages, level 1 one of 200 pages whose first 50 a merge has
  // already consumed (its first page is 51). A page number above 127 takes two bytes.
  const Bytes older = {0, 0, 0, 7, /*levels*/ 2, /*segments*/ 3, /*writes*/ 9,
                       /*merge*/ 0, 2, /*seg*/ 1, 1, 3, /*seg*/ 2, 1, 10,
                       /*merge*/ 0, 1, /*seg*/ 3, 51, 0x81, 0x7a /*250*/};
  const Bytes later = {0, 0, 0, 7, 0xff, 0, 0, 1, 1, 1, 4, 0, 1, /*seg*/ 5, 1, 20, /*five more*/ 0, 0, 0, 0, 33};
  auto ok = search::decode_index_structure(older);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->count, 3);
  EXPECT_EQ(ok->largest_pages, 200);
  EXPECT_EQ(ok->total_pages, 213);
  auto ok_later = search::decode_index_structure(later);
  ASSERT_TRUE(ok_later) << ok_later.error().text();
  EXPECT_EQ(ok_later->count, 1);
  EXPECT_EQ(ok_later->largest_pages, 20);

  struct Case {
    const char* what;
    Bytes record;
  };
  Bytes truncated = older;
  truncated.pop_back();
  Bytes trailing = older;
  trailing.push_back(0);
  Bytes miscounted = older;
  miscounted[5] = 4;  // the header claims a segment the levels do not hold
  Bytes many_levels = older;
  many_levels[4] = 0x7f;
  const std::vector<Case> damaged = {{"empty", {}},
                                     {"cookie only", {0, 0, 0, 7}},
                                     {"truncated", truncated},
                                     {"trailing", trailing},
                                     {"miscounted", miscounted},
                                     {"levels", many_levels}};
  for (const auto& c : damaged) EXPECT_FALSE(search::decode_index_structure(c.record)) << c.what;
}

TEST(SegmentRecord, MergesOnlyPastTheThresholdAndOnlyWhenTheRewriteIsPaidFor) {
  struct Case {
    search::IndexSegments segments;
    bool due;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0}, false},                                     // never written
      {{search::kMergeAboveSegments, 10, 40}, false},         // at the threshold
      {{search::kMergeAboveSegments + 1, 10, 50}, true},      // like-sized segments
      {{12, 8000, 8000 + 999}, false},                        // a large index with a small tail
      {{12, 8000, 9000}, true},                               // the tail has reached an eighth of it
  };
  for (const auto& c : cases)
    EXPECT_EQ(search::merge_due(c.segments), c.due) << c.segments.count << " " << c.segments.total_pages;
}

class SegmentMerge : public SegmentMergeTest {};

TEST_F(SegmentMerge, TheIdleStepMergesManySmallSegmentsIntoOneWithTheSameAnswers) {
  index_in_groups(12, 40);
  const auto before = segments();
  ASSERT_GT(before.count, search::kMergeAboveSegments);
  const auto expected = answers();
  ASSERT_FALSE(expected.at("alpha3").empty());

  run_idle_step();
  EXPECT_EQ(segments().count, 1);
  EXPECT_EQ(answers(), expected);
  expect_consistent();

  // Nothing is due now: a later idle step leaves the one segment alone.
  run_idle_step();
  EXPECT_EQ(segments().count, 1);
}

TEST_F(SegmentMerge, AFewSegmentsAreLeftAsTheyAre) {
  index_in_groups(1, 3);
  const auto before = segments();
  ASSERT_GT(before.count, 1);
  ASSERT_LE(before.count, search::kMergeAboveSegments);
  run_idle_step();
  EXPECT_EQ(segments().count, before.count);
}

TEST_F(SegmentMerge, AMergeCutShortLeavesASoundIndexAndTheNextIdleStepFinishesIt) {
  index_in_groups(12, 40);
  const auto expected = answers();
  // Two tiny steps, then the process ends: each step committed on its own.
  for (int i = 0; i < 2; ++i) {
    auto step = run(search::merge_index_step(pool, 2));
    ASSERT_TRUE(step) << step.error().text();
    EXPECT_TRUE(step->changed);
  }
  const auto midway = segments();
  EXPECT_GT(midway.count, 1);
  expect_consistent();
  EXPECT_EQ(answers(), expected);

  // A write between the steps lands beside the half-done merge and is merged with the rest.
  messages(1, "acc", "late");
  ASSERT_TRUE(in_tx([&](db::Connection& c) {
    return search::insert_fts_content_in_conn(c, "late000000", {.body_text = "alpha3 arrived late"});
  }));
  auto with_late = expected;
  with_late["alpha3"].push_back("late000000");
  std::sort(with_late["alpha3"].begin(), with_late["alpha3"].end());

  run_idle_step();
  EXPECT_EQ(segments().count, 1);
  EXPECT_EQ(answers(), with_late);
  expect_consistent();
}

TEST_F(SegmentMerge, StartUpMergesAStoreThatSavesNothing) {
  index_in_groups(12, 40);
  ASSERT_TRUE(search::merge_due(segments()));
  const auto expected = answers();
  run(search::run_startup_fts_backfill(pool));
  EXPECT_EQ(segments().count, 1);
  EXPECT_EQ(answers(), expected);
}

TEST_F(SegmentMerge, ARebuildEndsWithOneSegment) {
  messages(600);
  rebuild(std::nullopt, 50);
  EXPECT_EQ(segments().count, 1);
  expect_consistent();
}

}  // namespace
}  // namespace brimlet::test
