#include "caldav/split_tails.h"

#include "logging/log.h"

namespace brimlet::caldav::split_tails {
namespace {

using Kind = push_machine::Verdict::Kind;

constexpr std::string_view kSplitTailsLog = "brimlet_desktop_lib::caldav::split_tails";

// The server keeps the series whole: the new series beside it would list every later occurrence twice. A 412 over a
// copy that cannot be read is told as the conflict it is when the rows are held, so the split is lost with it: a new
// series left waiting would stay pending for as long as the copy stays unreadable, beside a split told lost.
bool lost(const push_machine::Verdict& verdict) {
  const auto kind = verdict.kind;
  if (kind == Kind::unreadable_copy) return verdict.status == 412;
  return kind == Kind::server_won || kind == Kind::refused || kind == Kind::delete_refused;
}

std::expected<std::int64_t, std::string> run(db::Connection& conn, const char* sql, const std::string& id) {
  auto stmt = conn.prepare(db::Cached{sql});
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind_all(id);
  auto done = stmt->run();
  if (!done) return std::unexpected(done.error().text());
  if (auto reset = stmt->reset(); !reset) return std::unexpected(reset.error().text());
  return *done;
}

}  // namespace

std::expected<std::int64_t, std::string> settle_on(db::Connection& conn, const std::vector<std::string>& ids,
                                                   const push_machine::Verdict& verdict) {
  std::int64_t dropped = 0;
  const auto kind = verdict.kind;
  if (kind != Kind::acknowledged && !lost(verdict)) return dropped;
  for (const auto& id : ids) {
    if (kind == Kind::acknowledged) {
      // The new series' version is left alone (its push still stamps it), and the in-flight mark the split wrote
      // goes: nothing of it was sent, so the next scan sends it at once.
      auto freed = run(conn, "UPDATE events SET split_cut_id = NULL, last_push_at = NULL WHERE split_cut_id = ?", id);
      if (!freed) return std::unexpected(freed.error());
      auto landed = run(conn, "UPDATE events SET split_cut_id = NULL WHERE id = ? AND split_cut_id IS NOT NULL", id);
      if (!landed) return std::unexpected(landed.error());
      continue;
    }
    // Only a new series the server never held goes: one that landed is the user's, whatever the cut became.
    auto gone = run(conn,
                    "DELETE FROM events WHERE split_cut_id = ? AND etag IS NULL AND last_known_etag IS NULL", id);
    if (!gone) return std::unexpected(gone.error());
    dropped += *gone;
  }
  return dropped;
}

namespace {

// Whether `sql` (bound to a calendar and a uid) finds a row; unknown counts as found, each caller then waiting or
// scanning once more, which costs nothing wrong.
asio::awaitable<bool> finds(db::pool::PoolHandle pool, const char* sql, std::string calendar_id, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kSplitTailsLog, "[split] 원본 대기 조회 실패: {} uid={}", conn.error().text(), uid);
    co_return true;
  }
  auto stmt = conn->get().prepare(sql);
  if (!stmt) {
    logging::warn(kSplitTailsLog, "[split] 원본 대기 조회 실패: {} uid={}", stmt.error().text(), uid);
    co_return true;
  }
  stmt->bind_all(calendar_id, uid);
  auto row = stmt->step();
  if (!row) {
    logging::warn(kSplitTailsLog, "[split] 원본 대기 조회 실패: {} uid={}", row.error().text(), uid);
    co_return true;
  }
  co_return *row;
}

}  // namespace

asio::awaitable<bool> waits_on_cut(db::pool::PoolHandle pool, std::string calendar_id, std::string uid) {
  const bool waits = co_await finds(std::move(pool),
                                    "SELECT 1 FROM events t JOIN events c ON c.id = t.split_cut_id "
                                    "WHERE t.calendar_id = ? AND t.uid = ? AND c.dirty = 1 LIMIT 1",
                                    std::move(calendar_id), std::move(uid));
  co_return waits;
}

asio::awaitable<std::vector<std::string>> tails_of(db::pool::PoolHandle pool, std::string calendar_id,
                                                   std::string uid) {
  std::vector<std::string> out;
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kSplitTailsLog, "[split] 새 시리즈 조회 실패: {} uid={}", conn.error().text(), uid);
    co_return out;
  }
  auto stmt = conn->get().prepare(
      "SELECT DISTINCT t.uid FROM events c JOIN events t ON t.split_cut_id = c.id WHERE c.calendar_id = ? AND c.uid = ?");
  if (!stmt) {
    logging::warn(kSplitTailsLog, "[split] 새 시리즈 조회 실패: {} uid={}", stmt.error().text(), uid);
    co_return out;
  }
  stmt->bind_all(calendar_id, uid);
  while (true) {
    auto row = stmt->step();
    if (!row) {
      // Left to the next pass, which sends them once their cut is seen landed.
      logging::warn(kSplitTailsLog, "[split] 새 시리즈 조회 실패: {} uid={}", row.error().text(), uid);
      break;
    }
    if (!*row) break;
    out.push_back(stmt->column_text(0));
  }
  co_return out;
}

}  // namespace brimlet::caldav::split_tails
