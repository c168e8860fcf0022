#pragma once
// A store whose search index is written in many small transactions with the index's own merging off, so each
// transaction leaves a segment of its own, as saves of single bodies do on a store that merges only full levels.
#include <fmt/format.h>

#include <asio/io_context.hpp>

#include <expected>
#include <map>
#include <string>
#include <vector>

#include "mail/search/index.h"
#include "mail/search/pending_bodies.h"
#include "mail/search/segment_merge.h"
#include "rebuild_fixture.h"

namespace brimlet::test {

class SegmentMergeTest : public RebuildTest {
 protected:
  void SetUp() override {
    RebuildTest::SetUp();
    exec(pool, "INSERT INTO messages_fts (messages_fts, rank) VALUES ('automerge', 0)");
  }
  // `groups` transactions of `per` messages each, message i's text differing by i so terms fall in every segment.
  void index_in_groups(int groups, int per) {
    messages(groups * per);
    for (int g = 0; g < groups; ++g) {
      auto done = in_tx([&](db::Connection& c) -> std::expected<void, db::DbError> {
        for (int i = g * per; i < (g + 1) * per; ++i) {
          mail::search::Content content{
              .subject = fmt::format("subject {} weekly{}", i, i % 5),
              .from_addr = fmt::format("sender{}@mail{}.test", i % 11, i % 3),
              .body_text = fmt::format("quarterly report {} figures alpha{} and notes beta{}", i, i % 7, i % 13)};
          if (auto written = mail::search::insert_fts_content_in_conn(c, fmt::format("m{:06d}", i), content);
              !written)
            return std::unexpected(written.error());
        }
        return {};
      });
      ASSERT_TRUE(done) << done.error().text();
    }
  }
  mail::search::IndexSegments segments() {
    auto conn = run(pool->acquire());
    auto read = mail::search::read_index_segments(conn->get());
    EXPECT_TRUE(read) << read.error().text();
    return read.value_or(mail::search::IndexSegments{});
  }
  // What the index answers for terms of every kind: a word, a trigram inside words, an address piece, a phrase.
  std::map<std::string, std::vector<std::string>> answers() {
    std::map<std::string, std::vector<std::string>> out;
    for (const std::string term : {"alpha3", "port", "\"sender7@mail1\"", "\"notes beta12\"", "weekly4", "figures"}) {
      auto conn = run(pool->acquire());
      auto ids = db::query_texts(conn->get(),
                                 "SELECT c.message_id FROM messages_fts f JOIN messages_fts_content c ON c.rowid = "
                                 "f.rowid WHERE messages_fts MATCH ? ORDER BY c.message_id",
                                 term);
      EXPECT_TRUE(ids) << term;
      out[term] = ids.value_or(std::vector<std::string>{});
    }
    return out;
  }
  // The background step, run as a save schedules it, to its end.
  void run_idle_step() {
    asio::io_context ctx;
    mail::search::schedule_pending_body_index(pool, ctx.get_executor());
    ctx.run();
    EXPECT_EQ(mail::search::pending_body_runs(), 0u);
  }
};

}  // namespace brimlet::test
