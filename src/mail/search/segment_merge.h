#pragma once
// The search index answers a term with one probe per piece of the term and per segment it holds, for every
// candidate row, so a search's cost grows with the number of segments. Writes add segments faster than the
// index's own merging takes them away (it merges a level only once it holds several), so the index keeps a dozen
// segments on a large store. The background step merges them into one when the store is idle, in short
// transactions that give way to foreground writers.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>

#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::mail::search {

struct IndexSegments {
  std::int64_t count = 0;
  std::int64_t largest_pages = 0;  // the biggest segment's leaf pages
  std::int64_t total_pages = 0;
};

// Reads the index's own record of its segments (a few bytes, one row).
std::expected<IndexSegments, db::DbError> read_index_segments(db::Connection& conn);
// The record's layout, apart so a damaged record can be shown to be refused.
std::expected<IndexSegments, db::DbError> decode_index_structure(std::span<const unsigned char> record);

// Above this many segments an idle store merges its index down to one segment.
inline constexpr std::int64_t kMergeAboveSegments = 4;

// Whether the idle step should start merging. Merging down rewrites the whole index, so it waits until the
// segments beside the largest hold at least an eighth of its pages: each rewrite is then paid for by that much new
// index, the rewrites of a growing store come at geometrically growing intervals, and a large store adding a few
// messages does not rewrite its index again and again.
bool merge_due(const IndexSegments& segments);

struct MergeStep {
  bool changed = false;         // false once nothing was left to merge
  std::int64_t segments = 0;    // segments after the step
};

// One step of merging everything into one segment (a few MB written), in a background write transaction of its
// own, followed by a pause as long as twice the time it held the write lock, so a waiting foreground writer gets
// in. Each step commits on its own: a merge cut short leaves a sound index, and the next step carries on from
// where it stopped.
// Leaf pages a step writes at most: about 2 MB at the index's page size, a few tens of milliseconds of lock.
inline constexpr std::int64_t kMergeStepPages = 500;
asio::awaitable<std::expected<MergeStep, db::DbError>> merge_index_step(db::pool::PoolHandle pool,
                                                                       std::int64_t pages = kMergeStepPages);

// Steps until one segment remains; answers the steps taken.
asio::awaitable<std::expected<std::int64_t, db::DbError>> merge_index_down(db::pool::PoolHandle pool);

}  // namespace brimlet::mail::search
