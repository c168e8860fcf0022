/*
 * Loads a message's inline images from local storage and, for a draft that has fewer stored than
 * its attachment rows promise, fetches the server copy once and loads again. The fetch is best
 * effort: ensure_draft_inline_binaries logs its problems and returns, so the second load simply
 * answers with whatever is there by then.
 */
#include "commands/compose/inline_cmd.h"

#include <nlohmann/json.hpp>

#include "data_root/data_root.h"
#include "logging/log.h"
#include "mail/inline/persist.h"
#include "mail/outbox/inline_images.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/reading/inline_quote.h"
#include "mail/storage/bodies.h"
#include "sync/body_priority.h"
#include "sync/imap_provider/foreground.h"

namespace brimlet::commands::compose {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::compose";

// Reads one integer for a message, with -1 for no connection, a failed query or no value. Both
// callers below treat -1 as a reason not to fetch: it is not 1, so the message does not pass as a
// draft, and it is not above any entry count.
asio::awaitable<std::int64_t> query_count(db::pool::PoolHandle pool, std::string sql, std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return -1;
  auto value = db::query_int(conn->get(), sql, message_id);
  if (!value || !*value) co_return -1;
  co_return **value;
}

}  // namespace

asio::awaitable<void> ensure_draft_inline_binaries(db::pool::PoolHandle pool, std::string message_id) {
  // Checked before taking the slot, so a draft with nothing missing never waits for one.
  auto missing = co_await brimlet::mail::reading::draft_inline_binaries_missing(pool, message_id);
  if (missing.empty()) co_return;
  auto slot = co_await brimlet::mail::reading::acquire_body_fetch_slot(message_id);
  // Checked again because another task may have stored the images while this one waited for the
  // slot. The slot is held until this coroutine ends, so the store below still happens under it.
  missing = co_await brimlet::mail::reading::draft_inline_binaries_missing(pool, message_id);
  if (missing.empty()) co_return;
  auto detail = co_await brimlet::mail::storage::get_message_detail(pool, message_id);
  // Without a folder and a uid there is no server copy to ask for, as with a draft that exists
  // only locally.
  if (!detail || !detail->message.folder_id || !detail->message.uid) co_return;
  const std::string account_id = detail->message.account_id;
  const std::string folder_id = *detail->message.folder_id;
  const auto uid = static_cast<std::uint32_t>(*detail->message.uid);
  // Kept in a local so that it lasts through the fetch and the store, not just this statement.
  auto foreground = sync::body_priority::foreground(account_id);
  std::optional<std::string> any_message_id;
  auto fetched = co_await sync::imap_provider::fetch_body_with_attachments(pool, account_id, folder_id, uid,
                                                                           std::move(any_message_id));
  if (!fetched) {
    logging::warn(kTarget, "[ensure_draft_inline_binaries] msg={} 서버 사본 가져오기 실패 — 인라인 이미지 미표시: {}",
                  message_id, fetched.error().text());
    co_return;
  }
  auto root = data_root::get();
  if (fetched->inline_images.empty() || !root) co_return;
  // Taken now because the images are moved into the persist call below, and the log line still
  // needs their number.
  const std::size_t count = fetched->inline_images.size();
  std::optional<std::int64_t> validity;
  if (fetched->uid_validity) validity = *fetched->uid_validity;
  // Ties the write to the folder, uid and, if the fetch reported one, the uid validity the images
  // were fetched under.
  brimlet::mail::storage::ServerWriteGuard guard = brimlet::mail::storage::BridgeGuard{std::nullopt, folder_id,
                                                                     static_cast<std::int64_t>(uid), validity};
  std::optional<brimlet::mail::inline_images::LocalRows> no_local_rows;
  std::filesystem::path data_root = *root;
  auto stored = co_await brimlet::mail::inline_images::persist_inline_images(pool, std::move(data_root), message_id,
                                                                    std::move(fetched->inline_images),
                                                                    std::move(guard), std::move(no_local_rows));
  // The result is subtracted from the count, so with 3 images fetched and a result of 1 the log
  // says stored=2.
  if (stored)
    logging::debug(kTarget, "[ensure_draft_inline_binaries] msg={} stored={}", message_id, count - *stored);
  else
    logging::warn(kTarget, "[ensure_draft_inline_binaries] msg={} 저장 실패: {}", message_id, stored.error());
}

asio::awaitable<std::expected<std::vector<brimlet::mail::compose::InlineImageEntry>, error::IpcError>> load_inline_images(
    db::pool::PoolHandle pool, std::string message_id) {
  logging::debug(kTarget, "[IPC load_inline_images] message_id={}", message_id);
  std::optional<std::filesystem::path> root;
  auto entries = co_await brimlet::mail::outbox::load_inline_images(pool, message_id, root);
  if (!entries) co_return std::unexpected(error::IpcError::from_keyed(entries.error()));
  std::string is_draft_sql = "SELECT is_draft FROM messages WHERE id = ?";
  auto is_draft = co_await query_count(pool, std::move(is_draft_sql), message_id);
  // Messages that are not drafts are answered from local storage alone.
  if (is_draft != 1) co_return std::move(*entries);
  std::string with_cid_sql =
      "SELECT COUNT(*) FROM attachments WHERE message_id = ? AND is_inline = 1 AND content_id IS NOT NULL";
  auto with_cid = co_await query_count(pool, std::move(with_cid_sql), message_id);
  // Compares rows that carry a content id with the images actually loaded. With 3 such rows and 2
  // entries the fetch runs; with 2 and 2, or with -1 from a failed count, the local entries are
  // returned.
  if (with_cid <= static_cast<std::int64_t>(entries->size())) co_return std::move(*entries);
  co_await ensure_draft_inline_binaries(pool, message_id);
  auto again = co_await brimlet::mail::outbox::load_inline_images(pool, message_id, root);
  if (!again) co_return std::unexpected(error::IpcError::from_keyed(again.error()));
  co_return std::move(*again);
}

}  // namespace brimlet::commands::compose
