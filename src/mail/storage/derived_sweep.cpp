#include "mail/storage/derived_sweep.h"

#include "db/sqlite.h"
#include "mail/storage/common.h"
#include "mail/storage/save.h"

namespace brimlet::mail::storage {

asio::awaitable<std::expected<SweepTargets, std::string>> retain_bridged_targets(db::pool::PoolHandle pool,
                                                                                std::string folder_id,
                                                                                SweepTargets targets) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  SweepTargets kept;
  for (auto& target : targets) {
    auto found = db::query_int(conn->get(),
                               "SELECT 1 FROM message_bridge WHERE folder_id = ? AND uid = ? AND message_id = ?",
                               folder_id, target.second, target.first);
    if (!found) co_return std::unexpected(found.error().text());
    if (*found) kept.push_back(std::move(target));
  }
  co_return kept;
}

asio::awaitable<std::expected<DerivedSweepCounts, std::string>> apply_derived_sweep(
    db::pool::PoolHandle pool, std::vector<DerivedMetadataUpdate> updates) {
  const auto now = now_text();
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return std::unexpected(tx.error().text());
  auto& conn = tx->conn();
  DerivedSweepCounts counts;
  for (const auto& u : updates) {
    if (u.attachments != AttachmentMark::Unknown) {
      auto set = set_attachment_metadata_in_conn(conn, u.message_id, u.attachments == AttachmentMark::Has);
      if (!set) co_return std::unexpected(set.error());
      counts.attachments_changed += conn.changes();
    }
    auto preview = db::execute(conn, "UPDATE messages SET preview = ?, updated_at = ? WHERE id = ? AND preview IS NULL",
                               u.preview, now, u.message_id);
    if (!preview) co_return std::unexpected(preview.error().text());
    (u.preview.empty() ? counts.marked_empty : counts.previews) += *preview;
    if (u.invite_type) {
      auto invite = db::execute(conn,
                                "UPDATE messages SET invite_type = ?, updated_at = ? WHERE id = ? AND invite_type IS "
                                "NULL AND body_fetched = 0",
                                *u.invite_type, now, u.message_id);
      if (!invite) co_return std::unexpected(invite.error().text());
      counts.invites += *invite;
    }
    auto probed = db::execute(conn, "UPDATE messages SET invite_probed = 1, updated_at = ? WHERE id = ? AND invite_probed = 0",
                              now, u.message_id);
    if (!probed) co_return std::unexpected(probed.error().text());
    counts.probed += *probed;
  }
  auto committed = tx->commit();
  if (!committed) co_return std::unexpected(committed.error().text());
  co_return counts;
}

}  // namespace brimlet::mail::storage
