// The repairs run in a fixed order on the detail the open loaded; each writes
// only what still matches what it read (a compare-and-set or the server write
// guard), so a writer that does not take the slot wins over it.
#include "commands/mail/stored_repairs.h"

#include <nlohmann/json.hpp>

#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/inline/disk.h"
#include "mail/inline/legacy.h"
#include "mail/inline/persist.h"
#include "mail/reading/attachment_recovery.h"
#include "mail/reading/fetch_handle.h"
#include "mail/storage/common.h"
#include "mime_parser/mail/parser.h"
#include "platform/change_events.h"
#include "sync/body_priority.h"

namespace brimlet::commands::mail {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
constexpr std::string_view kLegacyPrefix = "brimlet-inline://localhost/";
using brimlet::mail::storage::MessageDetail;
using error::IpcError;
namespace store = brimlet::mail::storage;
namespace reading = brimlet::mail::reading;
namespace inl = brimlet::mail::inline_images;
using DetailResult = std::expected<MessageDetail, IpcError>;

// False when the body or its HTML is absent, so after a true result callers dereference
// `detail.body->html` without another check.
bool html_has(const MessageDetail& d, std::string_view needle) {
  return d.body && d.body->html && d.body->html->find(needle) != std::string::npos;
}

// Empty for handles other than IMAP. Callers keep the result in a local, so that it lives through
// both the download and the writes that follow.
std::optional<sync::body_priority::ForegroundGuard> foreground_for(const reading::MessageFetchHandle& handle,
                                                                   const std::string& account_id) {
  if (std::holds_alternative<reading::ImapHandle>(handle)) return sync::body_priority::foreground(account_id);
  return std::nullopt;
}

// Rows changed; 0 when another writer filled the preview first.
asio::awaitable<std::expected<std::int64_t, std::string>> write_preview(db::pool::PoolHandle pool,
                                                                        std::string message_id, std::string preview) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // The emptiness test is repeated in the WHERE clause because the row may have changed since
  // `detail` was loaded; a preview written in between is kept and the count comes back 0.
  auto done = db::execute(conn->get(),
                          "UPDATE messages SET preview = ?, updated_at = ? "
                          "WHERE id = ? AND (preview IS NULL OR "
                          "preview = '')",
                          preview, store::now_text(), message_id);
  if (!done) co_return std::unexpected(done.error().text());
  co_return *done;
}

// Needs a loaded body, and works from its text and HTML parts. `detail` changes only after the row
// did, so the answer does not show a preview that was not stored.
asio::awaitable<void> fill_empty_preview_from_body(db::pool::PoolHandle pool,
                                                   const std::optional<platform::AppHandle>& app,
                                                   MessageDetail& detail) {
  if (detail.message.preview && !detail.message.preview->empty()) co_return;
  if (!detail.body || !detail.body->is_loaded) co_return;
  auto preview = mime_parser::mail::preview_from_body_parts(detail.body->text, detail.body->html);
  if (!preview) co_return;
  auto written = co_await write_preview(pool, detail.message.id, *preview);
  if (!written) {
    logging::warn(kTarget, "[get_message] msg={} {}", detail.message.id,
                  fmt::format("preview 보충 실패: {}", written.error()));
  } else if (*written > 0) {
    detail.message.preview = std::move(*preview);
    emit_mail_changed(app, detail.message.account_id);
  }
}

// Rows changed by the compare-and-set of the body's HTML.
asio::awaitable<std::expected<std::int64_t, std::string>> swap_body_html(db::pool::PoolHandle pool,
                                                                         std::string message_id, std::string body_id,
                                                                         std::string old_html, std::string new_html) {
  // The row must still have the same body id, the same HTML and a message in state 'synced'. A
  // result of 0 means at least one of these no longer holds, which the caller takes as a sign to
  // reload.
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto done = db::execute(conn->get(),
                          "UPDATE message_bodies SET html = ? WHERE message_id "
                          "= ? AND id = ? AND html = ? AND EXISTS "
                          "(SELECT 1 FROM messages m WHERE m.id = "
                          "message_bodies.message_id AND m.sync_status = "
                          "'synced')",
                          new_html, message_id, body_id, old_html);
  if (!done) co_return std::unexpected(done.error().text());
  co_return *done;
}

// Legacy links whose file is still in the message's own inline folder become
// data URLs, in memory only.
asio::awaitable<std::size_t> legacy_links_from_disk(const std::optional<std::filesystem::path>& root,
                                                    MessageDetail& detail) {
  // Without a data root there is no folder to read, so the links stay as they are and the count is
  // 0.
  if (!root || !html_has(detail, kLegacyPrefix)) co_return 0;
  auto restored = co_await inl::restore_legacy_inline_from_disk(inl::attachments_root(*root), detail.message.id,
                                                                *detail.body->html);
  if (restored.replaced > 0) detail.body->html = std::move(restored.html);
  co_return restored.replaced;
}

// Drops the lookup's error: for the callers an unknown root just means that the disk fallback does
// nothing.
std::optional<std::filesystem::path> known_root(const DataRootLookup& data_root) {
  auto root = data_root();
  if (!root) return std::nullopt;
  return *root;
}

// Stored legacy links back to cid: references. When the body changed under the
// update, `detail` becomes the fresh one and the in-memory fallbacks are left
// to the next open.
asio::awaitable<std::expected<void, IpcError>> migrate_legacy_inline_urls(db::pool::PoolHandle pool,
                                                                          const std::string& message_id,
                                                                          const DataRootLookup& data_root,
                                                                          MessageDetail& detail) {
  // Drafts are left to restore_draft_inline_cids, which changes the loaded copy and not the stored
  // row.
  if (detail.message.is_draft || !html_has(detail, kLegacyPrefix)) co_return std::expected<void, IpcError>{};
  const auto root = known_root(data_root);
  auto pairs = co_await inl::load_inline_cid_paths(pool, detail.message.id);
  // A copy of the HTML exactly as loaded, since swap_body_html compares it with the stored value;
  // `detail.body->html` is overwritten further down.
  const std::string old_html = *detail.body->html;
  auto restored = inl::restore_legacy_inline_cids(old_html, pairs);
  if (restored.replaced > 0 && restored.html != old_html) {
    auto swapped = co_await swap_body_html(pool, detail.message.id, detail.body->id, old_html, restored.html);
    // Zero rows is not an error: the body or the sync status moved on, so the rewritten HTML is
    // dropped in favour of what is stored now.
    if (swapped && *swapped == 0) {
      auto fresh = co_await store::get_message_detail(pool, message_id);
      if (!fresh) co_return std::unexpected(std::move(fresh.error()));
      detail = std::move(*fresh);
      co_return std::expected<void, IpcError>{};
    }
    if (!swapped)
      logging::warn(kTarget,
                    "[migrate_legacy_inline] msg={} 역치환 저장 실패(다음 "
                    "읽기에서 재시도): {}",
                    detail.message.id, swapped.error());
    // Reached after a failed write too. The reader still gets the restored references, and because
    // the row keeps its legacy links, the next open tries the write again.
    detail.body->html = std::move(restored.html);
    logging::info(kTarget, "[migrate_legacy_inline] msg={} brimlet-inline://→cid: {}건 역치환", detail.message.id,
                  restored.replaced);
  }
  // Runs after the cid step so that it meets only links that step could not match. A cid reference
  // can be stored, whereas these data URLs last for this answer only.
  auto from_disk = co_await legacy_links_from_disk(root, detail);
  if (from_disk > 0)
    logging::info(kTarget,
                  "[migrate_legacy_inline] msg={} 디스크 fallback {}건 data "
                  "URL 복구(in-memory, 행 유실)",
                  detail.message.id, from_disk);
  if (html_has(detail, kLegacyPrefix))
    logging::warn(kTarget,
                  "[migrate_legacy_inline] msg={} 매칭되지 않은 legacy URL "
                  "잔존(첨부 행·디스크 파일 모두 유실 의심)",
                  detail.message.id);
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<void> restore_draft_inline_cids(db::pool::PoolHandle pool, const DataRootLookup& data_root,
                                                MessageDetail& detail) {
  // The counterpart of migrate_legacy_inline_urls for drafts: the same two steps, cid pairs first
  // and then files on disk, but without the compare-and-set, so the stored draft keeps its links
  // and each open converts them anew.
  if (!detail.message.is_draft || !html_has(detail, kLegacyPrefix)) co_return;
  auto pairs = co_await inl::load_inline_cid_paths(pool, detail.message.id);
  auto restored = inl::restore_legacy_inline_cids(*detail.body->html, pairs);
  if (restored.replaced > 0) {
    detail.body->html = std::move(restored.html);
    logging::debug(kTarget,
                   "[restore_draft_inline_cids] msg={} brimlet-inline://→cid: "
                   "{}건 복원(in-memory)",
                   detail.message.id, restored.replaced);
  }
  auto from_disk = co_await legacy_links_from_disk(known_root(data_root), detail);
  if (from_disk > 0)
    logging::debug(kTarget,
                   "[restore_draft_inline_cids] msg={} 디스크 fallback {}건 "
                   "data URL 복구(in-memory, 행 유실)",
                   detail.message.id, from_disk);
}

// `skipped` means that the repair did not apply, so the later steps, including the check for lost
// attachment rows, still have to run.
enum class CidRepair { skipped, continue_without_attachments, answer };

// The cid repair. `answer`: `detail` holds what to answer (reloaded);
// `continue_without_attachments`: the download already served the attachment
// rows.
asio::awaitable<std::expected<CidRepair, IpcError>> repair_unresolved_cids(
    db::pool::PoolHandle pool, const std::optional<platform::AppHandle>& app, const std::string& message_id,
    const DataRootLookup& data_root, MessageDetail& detail) {
  using Out = std::expected<CidRepair, IpcError>;
  // A plain substring test, so HTML that merely mentions "cid:" passes as well. The cid_resolved
  // flag read next keeps such a message from being downloaded at every open.
  if (detail.message.sync_status != "synced" || !html_has(detail, "cid:")) co_return Out(CidRepair::skipped);
  {
    // The braces end the life of `conn` before the later calls, which are handed the pool
    // themselves, so this coroutine does not hold on to its connection during the download.
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::from_keyed(conn.error().text()));
    auto resolved = db::query_int(
        conn->get(), db::Cached{"SELECT cid_resolved FROM message_bodies WHERE message_id = ?"}, message_id);
    if (!resolved) co_return std::unexpected(IpcError::from_keyed(resolved.error().text()));
    // There are two layers: the outer one is the query's success, the inner one is whether it gave
    // a value. No value is treated like 0, and the repair goes on.
    if (*resolved && **resolved != 0) co_return Out(CidRepair::skipped);
  }
  const bool local = co_await inl::is_local_authored(pool, detail.message.id, detail.message.is_draft);
  if (local) co_return Out(CidRepair::skipped);
  auto handle = co_await reading::message_fetch_handle(pool, detail);
  if (!handle) co_return Out(CidRepair::skipped);

  // Taken before the download so that the write guard is tied to the body this repair started
  // from, not to one that arrives while it waits.
  const std::optional<std::string> expected_body = detail.body->id;
  const auto foreground = foreground_for(*handle, detail.message.account_id);
  // The way out for the `answer` results below. It reads the stored state again, so work saved
  // here or by another writer in the meantime is included, and in-memory changes to `detail` are
  // replaced. The lambda captures by reference, so it must be awaited before this coroutine
  // returns, as each use does.
  auto reload = [&]() -> asio::awaitable<Out> {
    auto fresh = co_await store::get_message_detail(pool, message_id);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    detail = std::move(*fresh);
    co_return Out(CidRepair::answer);
  };

  auto fetched = co_await reading::fetch_by_handle(pool, app, detail.message.account_id, detail.message.id, *handle);
  // A failed download does not fail the open: the stored body is answered and cid_resolved stays
  // unset, which lets the next open try again.
  if (!fetched) {
    logging::warn(kTarget, "[get_message] msg={} CID 복구 fetch 실패 — 저장된 본문 반환: {}", detail.message.id,
                  fetched.error().text());
    {
      auto answered = co_await reload();
      co_return answered;
    }
  }
  // One guard serves the attachment rows, the inline images and the cid_resolved mark, so these
  // writes are all held to the same starting body.
  const auto guard = reading::write_guard(*handle, expected_body, *fetched);
  const bool rows_missing = co_await reading::attachment_rows_missing(pool, detail.message);
  if (rows_missing) {
    const bool restored =
        co_await reading::persist_recovered_attachments(pool, detail.message, fetched->attachments, guard, app);
    // Stops before the images and the mark. Setting cid_resolved now would make later opens skip
    // this repair although its images had not been stored.
    if (!restored && !fetched->inline_images.empty()) {
      logging::warn(kTarget,
                    "[get_message] msg={} 첨부 메타 복구 실패 — 인라인 "
                    "정착·cid 표식 보류",
                    detail.message.id);
      {
        auto answered = co_await reload();
        co_return answered;
      }
    }
  }

  // The downloaded message carries no inline images, so another download has nothing to add. The
  // mark records that and ends the repeated attempts.
  if (fetched->inline_images.empty()) {
    auto marked = co_await store::mark_cid_resolved(pool, detail.message.id, guard);
    if (!marked) {
      logging::warn(kTarget, "[get_message] msg={} CID 복구 표식 실패 — 저장된 본문 반환: {}", detail.message.id,
                    marked.error());
      {
        auto answered = co_await reload();
        co_return answered;
      }
    }
    // Leaves `detail` as it is, without a reload, so the remaining steps go on with the copy in
    // memory.
    co_return Out(CidRepair::continue_without_attachments);
  }

  auto root = data_root();
  if (!root) {
    logging::warn(kTarget, "[get_message] msg={} CID 복구 경로 조회 실패 — 저장된 본문 반환: {}", detail.message.id,
                  root.error());
    {
      auto answered = co_await reload();
      co_return answered;
    }
  }
  // Counted before the vector is moved into the call. If persisting fails outright, the whole
  // count is taken as unstored; otherwise the call reports how many are: with 3 images and a
  // result of 1, the mark below is withheld.
  const auto image_count = fetched->inline_images.size();
  auto persisted = co_await inl::persist_inline_images(pool, *root, detail.message.id,
                                                       std::move(fetched->inline_images), guard, std::nullopt);
  std::uint64_t unstored = 0;
  if (!persisted) {
    logging::warn(kTarget, "[get_message] msg={} CID 복구 인라인 정착 실패: {}", detail.message.id, persisted.error());
    unstored = image_count;
  } else {
    unstored = *persisted;
  }
  if (unstored > 0) {
    logging::warn(kTarget,
                  "[get_message] msg={} 인라인 {}건 저장 실패 — cid 표식·emit "
                  "보류(다음 열람에서 재시도)",
                  detail.message.id, unstored);
  } else {
    // Set only once no image is left unstored, because the mark is what stops later repairs. Zero
    // rows marked means the target changed, and then no change event is sent.
    auto marked = co_await store::mark_cid_resolved(pool, detail.message.id, guard);
    if (!marked)
      logging::warn(kTarget, "[get_message] msg={} CID 복구 표식 실패 — emit 보류: {}", detail.message.id,
                    marked.error());
    else if (*marked > 0)
      emit_mail_changed(app, detail.message.account_id);
    else
      logging::debug(kTarget, "[get_message] msg={} cid-fix 표식 생략(대상 변경)", detail.message.id);
  }
  {
    // Needed even when some images failed: `detail` still describes the message as it was before
    // the writes above.
    auto answered = co_await reload();
    co_return answered;
  }
}

// Downloads the message again when its attachment rows are gone. `detail` is const and the result
// of the write is not passed on, so this open's answer stays the same; failures are logged or
// dropped and do not reach the caller.
asio::awaitable<void> recover_lost_attachment_rows(db::pool::PoolHandle pool,
                                                   const std::optional<platform::AppHandle>& app,
                                                   const MessageDetail& detail,
                                                   std::optional<reading::MessageOpSlot>& slot) {
  const bool missing = co_await reading::attachment_rows_missing(pool, detail.message);
  if (!missing) co_return;
  auto handle = co_await reading::message_fetch_handle(pool, detail);
  if (!handle) co_return;
  // Declared outside the `if` so that a slot taken here is held until the function returns,
  // through the download and the write, and not just to the end of that block.
  std::optional<reading::MessageOpSlot> taken;
  if (!slot) {
    auto held = co_await reading::acquire_body_fetch_slot(detail.message.id);
    taken.emplace(std::move(held));
    // Another task may have restored the rows while this one waited.
    const bool still = co_await reading::attachment_rows_missing(pool, detail.message);
    if (!still) co_return;
  }
  const auto foreground = foreground_for(*handle, detail.message.account_id);
  // Read after the slot is held and before the download. Taken earlier, it could describe a body
  // that was replaced while this task waited; taken later, it would miss a change made during the
  // download.
  auto token = co_await store::capture_body_token(pool, detail.message.id);
  if (!token) {
    logging::warn(kTarget, "[get_message] 첨부 메타 복구 token 조회 실패 msg={}: {}", detail.message.id, token.error());
    co_return;
  }
  auto fetched = co_await reading::fetch_by_handle(pool, app, detail.message.account_id, detail.message.id, *handle);
  if (!fetched) {
    logging::warn(kTarget,
                  "[get_message] 첨부 메타 복구 fetch 실패 msg={}: {} (다음 "
                  "열람에서 재시도)",
                  detail.message.id, fetched.error().text());
    co_return;
  }
  const auto guard = reading::write_guard(*handle, *token, *fetched);
  co_await reading::persist_recovered_attachments(pool, detail.message, std::move(fetched->attachments), guard, app);
}

}  // namespace

// Each step works on the `detail` left by the one before it, which may be a freshly loaded one.
// Only the migration and the cid repair can return an error; the other steps return nothing to
// check.
asio::awaitable<DetailResult> repair_stored_message(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                    std::string message_id, DataRootLookup data_root,
                                                    MessageDetail detail, std::optional<reading::MessageOpSlot>& slot) {
  co_await fill_empty_preview_from_body(pool, app, detail);
  // Must come before the cid repair: it turns legacy links into cid: references, which are what
  // that repair looks for in the HTML.
  auto migrated = co_await migrate_legacy_inline_urls(pool, message_id, data_root, detail);
  if (!migrated) co_return std::unexpected(std::move(migrated.error()));
  auto cids = co_await repair_unresolved_cids(pool, app, message_id, data_root, detail);
  if (!cids) co_return std::unexpected(std::move(cids.error()));
  // The cid repair has already tried a download and reloaded the message, so stopping here avoids
  // a second fetch in the same open.
  if (*cids == CidRepair::answer) co_return detail;
  co_await restore_draft_inline_cids(pool, data_root, detail);
  // After a download that found no inline images, the attachment rows have been dealt with, and
  // checking them again could fetch the same message twice.
  const bool attachments_wanted = *cids != CidRepair::continue_without_attachments;
  if (attachments_wanted) {
    co_await recover_lost_attachment_rows(pool, app, detail, slot);
  }
  co_return detail;
}

// Does nothing without an app handle. The event's payload is JSON null, so it says that the
// account's mail changed but not what changed.
void emit_mail_changed(const std::optional<platform::AppHandle>& app, const std::string& account_id) {
  if (app) platform::emit_scoped_on_handle_with(*app, "mail", account_id, nlohmann::json(nullptr));
}

}  // namespace brimlet::commands::mail
