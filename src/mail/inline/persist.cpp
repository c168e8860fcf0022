/*
 * Stores a message's inline images as files and points attachment rows at them. A file is durable
 * before a row receives its path, and a file that no row accepts is removed again. Server images
 * may be written ahead by write_inline_files and handed to persist_inline_images, or be written
 * there one by one; linking then goes either to given local rows or to the server row under the
 * write guard. settle_after_body_fetch runs the server path and marks the body resolved only when
 * no image failed. File work goes to the blocking pool, database work stays in the coroutines.
 */
#include "mail/inline/persist.h"

#include <algorithm>
#include <system_error>

#include "logging/log.h"
#include "mail/inline/disk.h"
#include "mail/inline/file_names.h"
#include "mail/storage/common.h"
#include "rt/blocking.h"

namespace brimlet::mail::inline_images {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::inline";

// not_linked is an outcome, not an error: the statements ran but no row took the path, so the file
// has no owner.
enum class Link { linked, not_linked };
using LinkOutcome = std::expected<Link, std::string>;

// The parameters are references, so the caller has to keep them alive until the await ends;
// persist_inline_images awaits at once with its own locals.
asio::awaitable<LinkOutcome> link_local_rows(const db::pool::PoolHandle& pool, const std::string& path,
                                             const std::vector<std::string>& row_ids) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  std::optional<std::string> last_error;
  bool changed = false;
  for (const auto& id : row_ids) {
    // A row that already has content or a path is left alone, so a repeated run does not redirect
    // it. An error on one row does not stop the others.
    auto done = db::execute(conn->get(),
                            "UPDATE attachments SET local_path = ?, fetched = 1 WHERE id = ? AND (content IS NULL OR "
                            "length(content) = 0) AND (local_path IS NULL OR local_path = '')",
                            path, id);
    if (!done) last_error = done.error().text();
    else if (*done > 0) changed = true;
  }
  // An error wins over a change. The caller then keeps the file, which matters because an earlier
  // row may already point at it.
  if (last_error) co_return std::unexpected(*last_error);
  co_return changed ? Link::linked : Link::not_linked;
}

// Links the image to the one row of its part. Content ids are chosen by the sender and may repeat within a
// message, so the k-th image carrying an id goes to the k-th row carrying it (rows in part order), never to
// every row that shares the id. With no such row the missing row is added.
asio::awaitable<LinkOutcome> link_server_inline(const db::pool::PoolHandle& pool, const std::string& message_id,
                                                const InlineImageData& image, std::int64_t occurrence,
                                                const std::string& path, const storage::ServerWriteGuard& guard) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  // Both statements carry the same guard text, and its values are bound after their own
  // parameters, from position 5 in the update and 9 in the insert. Adding a parameter to either
  // means moving that start.
  const std::string guard_sql = storage::server_write_guard_sql(guard);
  {
    // With two images of one content id, occurrence 0 takes the first row and 1 the second. The
    // cast sorts part 10 after part 2, which text order would not, and rowid settles ties.
    auto stmt = conn->get().prepare(
        "UPDATE attachments SET local_path = ?, fetched = 1 WHERE id = (SELECT a.id FROM attachments a WHERE "
        "a.message_id = ? AND a.content_id = ? ORDER BY CAST(a.part_id AS INTEGER), a.rowid LIMIT 1 OFFSET ?) AND "
        "EXISTS (SELECT 1 FROM messages m WHERE m.id = attachments.message_id AND " +
        guard_sql + ")");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind(1, path).bind(2, message_id).bind(3, image.content_id).bind(4, occurrence);
    storage::bind_server_write_guard(*stmt, 5, guard);
    auto changed = stmt->run();
    if (!changed) co_return std::unexpected(changed.error().text());
    // Zero changes can mean a missing row or a guard that did not hold. The insert below tells
    // them apart, since it selects from messages under the same guard.
    if (*changed > 0) co_return Link::linked;
  }
  auto stmt = conn->get().prepare(
      "INSERT INTO attachments (id, message_id, filename, mime_type, size, content_id, is_inline, local_path, "
      "fetched, created_at) SELECT ?, m.id, ?, ?, ?, ?, 1, ?, 1, ? FROM messages m WHERE m.id = ? AND " +
      guard_sql);
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, new_uuid())
      .bind(2, image.filename)
      .bind(3, image.mime_type)
      .bind(4, static_cast<std::int64_t>(image.bytes.size()))
      .bind(5, image.content_id)
      .bind(6, path)
      .bind(7, storage::now_text())
      .bind(8, message_id);
  storage::bind_server_write_guard(*stmt, 9, guard);
  auto inserted = stmt->run();
  if (!inserted) co_return std::unexpected(inserted.error().text());
  // The message is gone or the guard did not hold, so no row was added and the caller removes the
  // file.
  if (*inserted == 0) co_return Link::not_linked;
  logging::info(kTarget, "[INLINE] attachments 행 부재 — inline 행 신규 생성 msg={} cid={}", message_id,
                image.content_id);
  co_return Link::linked;
}

// Best effort: a slot holding an error has no file to remove, and a failed removal is ignored.
void remove_files(const WrittenFiles& files) {
  for (const auto& file : files) {
    if (!file) continue;
    std::error_code ec;
    std::filesystem::remove(*file, ec);
  }
}

}  // namespace

asio::awaitable<std::expected<WrittenFiles, std::string>> write_inline_files(std::filesystem::path data_root,
                                                                             std::string message_id,
                                                                             std::vector<InlineImageData> images) {
  // The blocking work owns the images: it runs to its end even when this task is cancelled.
  auto write = [data_root = std::move(data_root), message_id = std::move(message_id),
                images = std::move(images)]() -> std::expected<WrittenFiles, std::string> {
    auto dir = ensure_inline_dir(data_root, message_id);
    if (!dir) return std::unexpected(dir.error());
    WrittenFiles files;
    files.reserve(images.size());
    bool any = false;
    for (std::size_t n = 0; n < images.size(); ++n) {
      // The position only orders the names; the fresh UUID keeps a second run for the same message
      // from meeting the names of the first.
      const std::string name = inline_file_name(n, new_simple_uuid(), images[n].filename);
      // A failed write keeps its place as an error, so files[n] still belongs to images[n], which
      // persist_inline_images relies on.
      files.push_back(write_new_file_unsynced_folder(*dir, name, images[n].bytes));
      any = any || files.back().has_value();
    }
    // The names are durable before any row can point at them.
    if (any)
      if (auto synced = sync_folder(*dir); !synced) {
        // After a failed folder flush the names might not survive a crash, so each file is removed
        // and each slot becomes an error; no row can then be given one of these paths.
        remove_files(files);
        for (auto& file : files) file = std::unexpected(synced.error());
      }
    return files;
  };
  co_return co_await rt::spawn_blocking(std::move(write));
}

asio::awaitable<void> discard_inline_files(WrittenFiles files) {
  auto remove = [files = std::move(files)] { remove_files(files); };
  co_await rt::spawn_blocking(std::move(remove));
}

asio::awaitable<bool> is_local_authored(db::pool::PoolHandle pool, std::string message_id, bool is_draft) {
  // A draft counts as local without a query. Otherwise an inline row that holds its content in the
  // database decides.
  if (is_draft) co_return true;
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto found =
      db::query_bool(conn->get(),
                     db::Cached{"SELECT EXISTS(SELECT 1 FROM attachments WHERE message_id = ? AND is_inline = 1 AND "
                                "content IS NOT NULL)"},
                     message_id);
  co_return found.value_or(false);
}

asio::awaitable<bool> is_local_authored_by_id(db::pool::PoolHandle pool, std::string message_id) {
  bool is_draft = false;
  {
    // The inner scope gives the connection back before is_local_authored asks for its own, so one
    // task does not hold one while waiting for another.
    auto conn = co_await pool->acquire();
    if (conn)
      is_draft = db::query_bool(conn->get(), db::Cached{"SELECT is_draft FROM messages WHERE id = ?"}, message_id)
                     .value_or(false);
  }
  co_return co_await is_local_authored(std::move(pool), std::move(message_id), is_draft);
}

asio::awaitable<std::expected<std::uint64_t, std::string>> persist_inline_images(
    db::pool::PoolHandle pool, std::filesystem::path data_root, std::string message_id,
    std::vector<InlineImageData> images, storage::ServerWriteGuard guard, std::optional<LocalRows> local_rows,
    std::optional<WrittenFiles> written) {
  // Nothing to store means no folder is made and no failure is counted.
  if (images.empty()) co_return std::uint64_t{0};
  // Files written ahead fit only server rows and only when there is one slot per image. In any
  // other case they are deleted and the images are written afresh below.
  if (local_rows || (written && written->size() != images.size())) {
    if (written) {
      co_await discard_inline_files(std::move(*written));
    }
    written.reset();
  }
  auto make_dir = [data_root, message_id] { return ensure_inline_dir(data_root, message_id); };
  auto dir = co_await rt::spawn_blocking(std::move(make_dir));
  if (!dir) co_return std::unexpected(dir.error());

  std::uint64_t failures = 0;
  std::vector<std::string> seen_ids;  // bare content ids of the server images handled so far, in list order
  for (std::size_t n = 0; n < images.size(); ++n) {
    const InlineImageData& image = images[n];
    const std::string bare = bare_content_id(image.content_id);
    std::vector<std::string> row_ids;
    if (local_rows) {
      for (const auto& [row_id, cid] : *local_rows)
        if (bare_content_id(cid) == bare) row_ids.push_back(row_id);
      // An image whose content id matches no given row is passed over before a file is written,
      // and does not count as a failure.
      if (row_ids.empty()) continue;
    }
    // Counted before the push, so the first image with an id gets 0 and the next 1.
    const std::int64_t occurrence = std::count(seen_ids.begin(), seen_ids.end(), bare);
    // Recorded before the file is stored, so an image that fails still uses up its place and a
    // later one with the same id does not slide onto its row.
    seen_ids.push_back(bare);

    std::expected<std::filesystem::path, std::string> stored = std::unexpected(std::string());
    if (written) {
      stored = std::move((*written)[n]);
    } else {
      const std::string name = inline_file_name(n, new_simple_uuid(), image.filename);
      // The blocking work owns its copy: it runs to its end even when this task is cancelled.
      auto write = [folder = *dir, name, bytes = image.bytes] {
        return write_new_file(folder, name, bytes);
      };
      stored = co_await rt::spawn_blocking(std::move(write));
    }
    if (!stored) {
      logging::error(kTarget, "[INLINE] 이미지 저장 실패 msg={}: {}", message_id, stored.error());
      ++failures;
      continue;
    }
    const std::filesystem::path file = *stored;
    const std::string path = file.string();

    LinkOutcome linked;
    if (local_rows) linked = co_await link_local_rows(pool, path, row_ids);
    else linked = co_await link_server_inline(pool, message_id, image, occurrence, path, guard);
    if (!linked) {
      logging::warn(kTarget, "[INLINE] 정착 파일 DB 링크 오류 msg={} cid={}: {} — cid 표식 보류", message_id,
                    image.content_id, linked.error());
      // The file stays on disk here, unlike in the next branch, because after an error it is not
      // known that no row refers to it.
      ++failures;
    } else if (*linked == Link::not_linked) {
      // No row took the path, so the file would be an orphan. This does not add to the failures.
      auto remove = [file] {
        std::error_code ec;
        std::filesystem::remove(file, ec);
      };
      co_await rt::spawn_blocking(std::move(remove));
    }
  }
  co_return failures;
}

asio::awaitable<std::expected<void, std::string>> settle_after_body_fetch(
    db::pool::PoolHandle pool, std::string message_id, std::vector<InlineImageData> images,
    storage::ServerWriteGuard guard, std::optional<std::filesystem::path> data_root) {
  // The pool is passed by copy because the later steps still need it.
  const bool local = co_await is_local_authored_by_id(pool, message_id);
  // Locally authored messages end here: their rows are not touched by the server path.
  if (local) co_return std::expected<void, std::string>{};
  // Without a data root nothing can be stored, so the call succeeds but leaves the body unmarked.
  if (!data_root) {
    logging::warn(kTarget, "[INLINE] data root 미주입 — msg={} 인라인 정착 skip", message_id);
    co_return std::expected<void, std::string>{};
  }
  auto failures = co_await persist_inline_images(pool, *data_root, message_id, std::move(images), guard, std::nullopt);
  if (!failures) co_return std::unexpected(failures.error());
  // One failed image is enough to leave the whole body unmarked, and the caller still sees
  // success, since the body itself was saved.
  if (*failures > 0) {
    logging::warn(kTarget, "[INLINE] msg={} 인라인 {}건 저장 실패 — cid 표식 보류(다음 기회에 재시도)", message_id,
                  *failures);
    co_return std::expected<void, std::string>{};
  }
  // Reached with zero failures, which includes a message without images. Images that were not
  // linked because the guard did not hold are not failures either, so the same guard is passed on
  // to the marking.
  auto marked = co_await storage::mark_cid_resolved(std::move(pool), std::move(message_id), std::move(guard));
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace brimlet::mail::inline_images
