/*
 * Decides when the full-text index needs merging and carries the merge out in small committed
 * steps. The index's structure row is decoded into segment and page counts, which feed both the
 * decision to start and the test for stopping. merge_index_down repeats merge_index_step until one
 * segment is left, a step reports no change, or the step cap is reached. Progress lives in the
 * database alone, so a later run needs nothing from an earlier one.
 */
#include "mail/search/segment_merge.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "logging/log.h"

namespace brimlet::mail::search {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::search";

// The row of the index's data table that holds its segment record.
constexpr std::int64_t kStructureRow = 10;


// A runaway guard for merge_index_down: far more steps than any store needs (each writes ~2 MB).
constexpr std::int64_t kMaxSteps = 1'000'000;

db::DbError malformed(std::string_view what) {
  return db::DbError::from_sqlite(SQLITE_CORRUPT, "search index segment record: " + std::string(what));
}

// The database's own variable-length integer: big-endian groups of seven bits, the ninth byte whole.
class Reader {
 public:
  explicit Reader(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  // Gives no value when the bytes run out before the number ends. A set high bit means another
  // byte follows: 0x82 0x05 reads as (2 << 7) | 5 = 261.
  std::optional<std::uint64_t> varint() {
    std::uint64_t value = 0;
    for (int i = 0; i < 9; ++i) {
      if (at_ >= bytes_.size()) return std::nullopt;
      const unsigned char byte = bytes_[at_++];
      if (i == 8) return (value << 8) | byte;
      value = (value << 7) | (byte & 0x7f);
      if (!(byte & 0x80)) return value;
    }
    return std::nullopt;
  }
  void skip(std::size_t n) { at_ += n; }
  bool done() const { return at_ == bytes_.size(); }
  bool past_end() const { return at_ > bytes_.size(); }
  bool starts_with(std::span<const unsigned char> prefix) const {
    return bytes_.size() - std::min(at_, bytes_.size()) >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
  }

 private:
  std::span<const unsigned char> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

// In the earlier layout the bytes 00 00 00 00, 01 01 05, 00 01, 01 01 0c hold one level, one
// segment and a write counter of 5; the segment runs from page 1 to 12, so count is 1 and both
// page totals are 12.
std::expected<IndexSegments, db::DbError> decode_index_structure(std::span<const unsigned char> record) {
  // A cookie, an optional mark of the later layout (whose segments carry five more numbers), the level and segment
  // counts, the write counter, then per level its merge state and segments, each with its first and last page.
  constexpr unsigned char kLaterLayout[] = {0xff, 0x00, 0x00, 0x01};
  Reader in(record);
  in.skip(4);
  if (in.past_end()) return std::unexpected(malformed("short"));
  const bool later = in.starts_with(kLaterLayout);
  if (later) in.skip(4);
  auto levels = in.varint();
  auto count = in.varint();
  auto writes = in.varint();
  if (!levels || !count || !writes || *levels > 64) return std::unexpected(malformed("header"));
  IndexSegments out;
  for (std::uint64_t level = 0; level < *levels; ++level) {
    auto merging = in.varint();
    auto segments = in.varint();
    // A level cannot hold more segments than the whole index, so this bounds the inner loop before
    // it runs.
    if (!merging || !segments || *segments > *count) return std::unexpected(malformed("level"));
    for (std::uint64_t s = 0; s < *segments; ++s) {
      auto id = in.varint();
      auto first = in.varint();
      auto last = in.varint();
      if (!id || !first || !last) return std::unexpected(malformed("segment"));
      for (int extra = 0; later && extra < 5; ++extra)
        if (!in.varint()) return std::unexpected(malformed("segment"));
      // Both ends are included, so pages 1 to 12 make 12. A range that runs backwards counts as 0
      // pages instead of wrapping around, though its segment is still counted.
      const auto pages = *last >= *first ? static_cast<std::int64_t>(*last - *first + 1) : 0;
      out.largest_pages = std::max(out.largest_pages, pages);
      out.total_pages += pages;
      ++out.count;
    }
  }
  // The record has to end exactly here: leftover bytes are refused, and so is a segment total that
  // differs from the header's.
  if (!in.done() || out.count != static_cast<std::int64_t>(*count)) return std::unexpected(malformed("length"));
  return out;
}

std::expected<IndexSegments, db::DbError> read_index_segments(db::Connection& conn) {
  auto stmt = conn.prepare(db::Cached{"SELECT block FROM messages_fts_data WHERE id = ?"});
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(kStructureRow);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return IndexSegments{};  // an index never written to
  const std::string record = stmt->column_text(0);  // the bytes as stored
  return decode_index_structure(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(record.data()), record.size()));
}

// With 5 segments and a largest of 80 pages, a total of 90 is due (10 * 8 = 80) and a total of 89
// is not (9 * 8 = 72). Exactly 4 segments are never due.
bool merge_due(const IndexSegments& segments) {
  if (segments.count <= kMergeAboveSegments) return false;
  return (segments.total_pages - segments.largest_pages) * 8 >= segments.largest_pages;
}

asio::awaitable<std::expected<MergeStep, db::DbError>> merge_index_step(db::pool::PoolHandle pool,
                                                                       std::int64_t pages) {
  auto tx = co_await db::pool::begin_background_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error());
  const auto held_from = std::chrono::steady_clock::now();
  auto& conn = tx->tx.conn();
  const auto before = sqlite3_total_changes64(conn.raw());
  // A negative amount merges every segment into one, not only levels that have filled up.
  auto done = db::execute(conn, "INSERT INTO messages_fts (messages_fts, rank) VALUES ('merge', ?)",
                          -std::max<std::int64_t>(pages, 1));
  if (!done) co_return std::unexpected(done.error());
  MergeStep step{sqlite3_total_changes64(conn.raw()) != before, 0};
  // Read inside the same transaction, so the count describes this step's result and not a later
  // writer's.
  auto segments = read_index_segments(conn);
  if (!segments) co_return std::unexpected(segments.error());
  step.segments = segments->count;
  if (auto committed = tx->tx.commit(); !committed) co_return std::unexpected(committed.error());
  // tx lives until the coroutine ends, so without this the write permit would stay taken through
  // the whole pause below.
  tx->permit = db::pool::BackgroundWritePermit();
  const auto held = std::chrono::steady_clock::now() - held_from;
  db::pool::log_write_duration("fts_merge_step", held, true);
  // A step that held the lock for 30 ms waits 60 ms; a very short one still waits 2 ms.
  asio::steady_timer pause(co_await asio::this_coro::executor,
                           std::max<std::chrono::steady_clock::duration>(2 * held, std::chrono::milliseconds(2)));
  co_await pause.async_wait(asio::use_awaitable);
  co_return step;
}

// The last step is counted too, so an index already down to one segment answers 1, not 0.
asio::awaitable<std::expected<std::int64_t, db::DbError>> merge_index_down(db::pool::PoolHandle pool) {
  std::int64_t steps = 0;
  while (steps < kMaxSteps) {
    auto step = co_await merge_index_step(pool, kMergeStepPages);
    if (!step) co_return std::unexpected(step.error());
    ++steps;
    if (!step->changed || step->segments <= 1) break;
  }
  logging::debug(kTarget, "[FTS] segments merged in {} steps", steps);
  co_return steps;
}

}  // namespace brimlet::mail::search
