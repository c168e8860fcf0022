// The reads that decide one message and the transactions that write a batch and the completion.
#include <fmt/core.h>

#include "mail/inline/cid_fixup.h"
#include "mail/inline/file_names.h"
#include "mail/storage/common.h"
#include "mime_parser/mail/parser.h"

namespace brimlet::mail::inline_cid_fixup {
namespace {

// Refers to messages.id of the enclosing statement, so it works only inside one over messages.
// Calendar parts do not count. COALESCE matters for a row without a type: NULL NOT IN (...) yields
// NULL, which would leave that attachment uncounted.
constexpr std::string_view kHasAttachmentsExpr =
    "EXISTS (SELECT 1 FROM attachments t WHERE t.message_id = messages.id AND t.is_inline = 0 AND "
    "COALESCE(t.mime_type, '') NOT IN ('text/calendar', 'application/ics'))";

// The expression is pasted in twice so that the stored value and the comparison cannot drift
// apart. The comparison skips a message whose mark is already right, which leaves its updated_at
// alone.
const std::string& attachment_mark_sql() {
  static const std::string sql = fmt::format(
      "UPDATE messages SET has_attachments = CASE WHEN {0} THEN 1 ELSE 0 END, updated_at = ?1 WHERE id = ?2 AND "
      "body_fetched = 1 AND sync_status = 'synced' AND has_attachments <> CASE WHEN {0} THEN 1 ELSE 0 END",
      kHasAttachmentsExpr);
  return sql;
}

// The plan was read before the write transaction began, so the flip checks its grounds again: the
// row is still inline, the message is still fetched and synced, and ?3 is still the body that was
// judged. If one of these fails, zero rows change.
constexpr std::string_view kFlipSql =
    "UPDATE attachments SET is_inline = 0 WHERE id = ?1 AND message_id = ?2 AND is_inline = 1 AND EXISTS (SELECT 1 "
    "FROM message_bodies b WHERE b.message_id = ?2 AND b.id = ?3) AND EXISTS (SELECT 1 FROM messages m WHERE m.id = "
    "?2 AND m.body_fetched = 1 AND m.sync_status = 'synced')";

// Asked after a flip of zero rows. It is true when the row is still inline and the message synced
// but the judged body id is gone, so the message needs a new judgement. For other causes, such as
// a row already flipped, it is false.
constexpr std::string_view kWhyNotSql =
    "SELECT EXISTS (SELECT 1 FROM attachments a WHERE a.id = ?1 AND a.message_id = ?2 AND a.is_inline = 1) AND "
    "EXISTS (SELECT 1 FROM messages m WHERE m.id = ?2 AND m.body_fetched = 1 AND m.sync_status = 'synced') AND NOT "
    "EXISTS (SELECT 1 FROM message_bodies b WHERE b.message_id = ?2 AND b.id = ?3)";

// An exact prefix comparison rather than LIKE, where each underscore of the prefix would match any
// character. The completion name lacks the ":cursor:" part, so it survives this delete.
constexpr std::string_view kCursorClearSql = "DELETE FROM _data_fixups WHERE substr(name, 1, ?1) = ?2";

std::string step_failure(std::string_view label, const db::DbError& error) {
  return fmt::format("{}: {}", label, error.text());
}

// Works on the caller's open transaction, so the old cursor goes together with what the caller
// writes next, or not at all.
std::expected<void, std::string> clear_cursor(db::Connection& conn) {
  auto stmt = conn.prepare(kCursorClearSql);
  if (!stmt) return std::unexpected(step_failure("커서 정리", stmt.error()));
  stmt->bind(1, static_cast<std::int64_t>(kCursorPrefix.size())).bind(2, kCursorPrefix);
  if (auto done = stmt->run(); !done) return std::unexpected(step_failure("커서 정리", done.error()));
  return {};
}

// The cursor stays before the first message that must be judged again, so the next batch sees it once more.
std::string next_cursor(const std::vector<std::string>& ids, const std::set<std::string>& rejudge,
                        const std::string& old_cursor) {
  // The ids must be in the order the run walks them. For ids a, b, c: rejudge {b} gives a, rejudge
  // {a} gives the old cursor, and an empty rejudge gives c.
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (rejudge.contains(ids[i])) return i == 0 ? old_cursor : ids[i - 1];
  return ids.empty() ? old_cursor : ids.back();
}

}  // namespace

// Only reads. An empty optional means the message is left as it is; a plan carries the body id
// along so that apply_batch can notice a body replaced in between.
asio::awaitable<std::expected<std::optional<Plan>, std::string>> plan_message(db::pool::PoolHandle pool,
                                                                              Candidate candidate) {
  using Result = std::expected<std::optional<Plan>, std::string>;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(step_failure("본문 조회", conn.error()));
  std::string body_id, html;
  {
    auto stmt = conn->get().prepare("SELECT id, html, is_loaded FROM message_bodies WHERE message_id = ?");
    if (!stmt) co_return std::unexpected(step_failure("본문 조회", stmt.error()));
    stmt->bind(1, candidate.message_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(step_failure("본문 조회", row.error()));
    // Without a loaded body there is no HTML to compare with, and inline rows would wrongly look
    // unreferenced.
    if (!*row || stmt->column_int(2) == 0) co_return Result{};
    body_id = stmt->column_text(0);
    html = stmt->column_optional_text(1).value_or("");
  }
  if (html.size() > kMaxHtmlBytes) co_return Result{};

  std::vector<InlineRow> rows;
  {
    auto stmt = conn->get().prepare(
        "SELECT id, content_id, local_path FROM attachments WHERE message_id = ? AND is_inline = 1 AND "
        "TRIM(COALESCE(content_id, '')) <> ''");
    if (!stmt) co_return std::unexpected(step_failure("첨부 조회", stmt.error()));
    stmt->bind(1, candidate.message_id);
    while (true) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(step_failure("첨부 조회", row.error()));
      if (!*row) break;
      rows.push_back(InlineRow{stmt->column_text(0), stmt->column_text(1), stmt->column_optional_text(2)});
    }
  }
  // The database work ends here, so the connection goes back before the HTML, which can be
  // megabytes long, is scanned.
  conn->release();

  auto has_path = [](const InlineRow& r) { return r.local_path && !r.local_path->empty(); };
  if (html.find(inline_images::kLegacyInlinePrefix) != std::string::npos) {
    // A legacy link that no inline row explains belongs to an image we cannot place: leave the message alone.
    std::string rest = html;
    for (const auto& r : rows) {
      if (!has_path(r)) continue;
      const std::string link = inline_images::legacy_inline_asset_url(*r.local_path);
      for (auto at = rest.find(link); at != std::string::npos; at = rest.find(link, at)) rest.erase(at, link.size());
    }
    if (rest.find(inline_images::kLegacyInlinePrefix) != std::string::npos) co_return Result{};
  }

  mime_parser::mail::HtmlCidHaystack haystack;
  mime_parser::mail::collect_cid_refs(html, haystack.set());
  Plan plan{candidate.message_id, candidate.account_id, body_id, {}};
  for (const auto& r : rows) {
    if (haystack.references(r.content_id)) continue;
    // A row the HTML shows through its legacy link stays inline even though its Content-ID is not
    // mentioned.
    if (has_path(r) && html.find(inline_images::legacy_inline_asset_url(*r.local_path)) != std::string::npos) continue;
    plan.attachment_ids.push_back(r.id);
  }
  if (plan.attachment_ids.empty()) co_return Result{};
  co_return Result{std::move(plan)};
}

asio::awaitable<std::expected<Applied, std::string>> apply_batch(db::pool::PoolHandle pool, std::vector<Plan> plans,
                                                                 std::vector<std::string> candidate_ids,
                                                                 std::string cursor) {
  const std::string now = storage::now_text();
  // An immediate transaction takes SQLite's write lock at the start, so no other writer can step
  // in between a failed flip and the question why it failed. Error returns before the commit leave
  // the batch uncommitted.
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(step_failure("트랜잭션 시작", tx.error()));
  db::Connection& conn = tx->conn();
  Applied applied;
  for (const Plan& plan : plans) {
    bool changed_any = false;
    for (const auto& attachment_id : plan.attachment_ids) {
      auto flipped = db::execute(conn, kFlipSql, attachment_id, plan.message_id, plan.body_id);
      if (!flipped) co_return std::unexpected(step_failure("첨부 갱신", flipped.error()));
      if (*flipped > 0) {
        changed_any = true;
        ++applied.attachments_changed;
        continue;
      }
      auto body_replaced = db::query_bool(conn, kWhyNotSql, attachment_id, plan.message_id, plan.body_id);
      if (!body_replaced) co_return std::unexpected(step_failure("무산 원인 조회", body_replaced.error()));
      if (*body_replaced) applied.rejudge.insert(plan.message_id);
    }
    // The mark is recomputed once, after the message's flips, because it looks for rows with
    // is_inline = 0.
    if (!changed_any) continue;
    if (auto marked = db::execute(conn, attachment_mark_sql(), now, plan.message_id); !marked)
      co_return std::unexpected(step_failure("has_attachments 재계산", marked.error()));
    ++applied.messages_changed;
    applied.changed_accounts.insert(plan.account_id);
  }
  // Runs even for a batch without plans, since the cursor must still move past its candidates. The
  // cursor is stored in the row's name, after the prefix, and shares one commit with the flips.
  if (auto cleared = clear_cursor(conn); !cleared) co_return std::unexpected(cleared.error());
  applied.cursor = next_cursor(candidate_ids, applied.rejudge, cursor);
  if (auto written = db::execute(conn, "INSERT INTO _data_fixups (name) VALUES (?)",
                                 std::string(kCursorPrefix) + applied.cursor);
      !written)
    co_return std::unexpected(step_failure("커서 기록", written.error()));
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(step_failure("커밋", committed.error()));
  co_return applied;
}

asio::awaitable<std::expected<void, std::string>> finish(db::pool::PoolHandle pool) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(step_failure("트랜잭션 시작", tx.error()));
  if (auto cleared = clear_cursor(tx->conn()); !cleared) co_return std::unexpected(cleared.error());
  // OR IGNORE lets a second completion pass when the name is already recorded.
  if (auto done = db::execute(tx->conn(), "INSERT OR IGNORE INTO _data_fixups (name) VALUES (?)", kFixupName); !done)
    co_return std::unexpected(step_failure("완료 기록", done.error()));
  if (auto committed = tx->commit(); !committed) co_return std::unexpected(step_failure("커밋", committed.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::mail::inline_cid_fixup
