#include "mail/search/member_narrowing.h"

#include <algorithm>
#include <limits>

namespace brimlet::mail::search {
namespace {

// The newest index rows a piece is counted in: enough to tell a rare piece from a common one, few enough that
// counting a piece every row holds costs well under a millisecond.
constexpr std::int64_t kSampleRows = 2000;
// Many long terms give many pieces; the first ones are enough to find one that turns most messages away.
constexpr std::size_t kMaxPiecesSampled = 16;

}  // namespace

std::expected<void, db::DbError> narrow_member_test(db::Connection& conn, FtsFragments& fts) {
  // With one piece the whole test is that piece already.
  if (!fts.member || fts.piece_expressions.size() < 2) return {};
  auto top = db::query_int(conn, "SELECT COALESCE(MAX(rowid), 0) FROM messages_fts_content");
  if (!top) return std::unexpected(top.error());
  const std::int64_t newest = top->value_or(0);
  auto count = conn.prepare("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH ? AND rowid > ?");
  if (!count) return std::unexpected(count.error());
  const std::string* rarest = nullptr;
  std::int64_t fewest = std::numeric_limits<std::int64_t>::max();
  const auto sampled = std::min(fts.piece_expressions.size(), kMaxPiecesSampled);
  for (std::size_t i = 0; i < sampled; ++i) {
    (void)count->reset();
    count->bind(1, fts.piece_expressions[i]);
    count->bind(2, newest - kSampleRows);
    auto row = count->step();
    if (!row) return std::unexpected(row.error());
    const std::int64_t held = *row ? count->column_int(0) : 0;
    if (held < fewest) {
      fewest = held;
      rarest = &fts.piece_expressions[i];
    }
  }
  if (!rarest || fewest * 2 > std::min(newest, kSampleRows)) return {};
  fts.member = "(EXISTS (SELECT 1 FROM messages_fts_content c CROSS JOIN messages_fts f ON f.rowid = c.rowid WHERE "
               "c.message_id = m.id AND messages_fts MATCH ?) AND " +
               *fts.member + ")";
  fts.member_binds.insert(fts.member_binds.begin(), *rarest);
  return {};
}

}  // namespace brimlet::mail::search
