/*
 * Makes a message's attachments available as local files for the compose window. Rows without a
 * file are collected, the raw message is fetched once, the wanted parts are cut out by ordinal,
 * written to the message's folder and recorded on their rows, and the rows are read again. Unless
 * the message is marked as a draft, the files are then staged as copies and the answer points at
 * those. Trouble with the raw message or a single attachment fills the `failed` list; errors are
 * for rows, a data root or a folder that cannot be had.
 */
#include "commands/compose/draft_attachments.h"

#include <unistd.h>

#include <charconv>

#include "commands/mail/attachment_files.h"
#include "commands/mail/eml_export.h"
#include "data_root/data_root.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/inline/compose_staging.h"
#include "mail/inline/disk.h"
#include "mail/inline/file_names.h"
#include "mail/reading/body_fetch_slot.h"
#include "mail/storage/attachment_list.h"
#include "mail/storage/bodies.h"
#include "mime_parser/mail/parser.h"
#include "platform/change_events.h"
#include "rt/blocking.h"

namespace brimlet::commands::compose {
namespace fs = std::filesystem;
using brimlet::mail::storage::Attachment;
using commands::mail::CacheServices;
using error::IpcError;
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::compose";
constexpr std::string_view kFailedKey = "error.mail.attachment_failed";

using Result = std::expected<DraftAttachmentFetchResult, IpcError>;

// Inline parts are left out, so they are neither fetched nor reported as failed. An empty path
// counts like no path.
bool missing(const Attachment& row) { return !row.is_inline && (!row.local_path || row.local_path->empty()); }

FailedAttachment failed_entry(const Attachment& row) { return FailedAttachment{row.id, row.filename}; }

asio::awaitable<std::expected<std::vector<Attachment>, IpcError>> list_rows(const CacheServices& services,
                                                                            const std::string& message_id) {
  // A first open that answered already may still be writing the rows.
  co_await brimlet::mail::reading::wait_for_body_write(message_id);
  auto rows = co_await brimlet::mail::storage::list_attachments(services.pool, message_id);
  if (!rows) {
    // The storage error is one string carrying a key and perhaps a detail; they are split so that
    // the caller gets the key on its own.
    const auto keyed = error::split_keyed_message(rows.error());
    co_return std::unexpected(IpcError::internal_with_detail(keyed.key, keyed.detail.value_or("")));
  }
  co_return std::move(*rows);
}

// The rows go back as listed, with the lacking ones also named as failed: three rows of which two
// lack a file give three attachments and two failures.
DraftAttachmentFetchResult all_failed(std::vector<Attachment> rows, const std::vector<Attachment>& lacking) {
  DraftAttachmentFetchResult result{std::move(rows), {}};
  for (const auto& row : lacking) result.failed.push_back(failed_entry(row));
  return result;
}

// One attachment's bytes into a new 0600 file of the folder, claimed create-new so that a second caller or a
// planted link never makes us overwrite anything; the path or the OS text.
asio::awaitable<std::expected<fs::path, std::string>> write_attachment(fs::path folder, Attachment row,
                                                                      std::string bytes) {
  // The closure owns the folder, row and bytes, so the blocking work refers to nothing in the
  // coroutine's frame.
  auto work = [folder = std::move(folder), row = std::move(row),
               bytes = std::move(bytes)]() -> std::expected<fs::path, std::string> {
    const std::string name = brimlet::mail::inline_images::sanitize_attachment_filename(
        row.filename.value_or("attachment"), "attachment");
    return commands::mail::write_attachment_file(folder, name, row.part_id.value_or(row.id), bytes);
  };
  auto written = co_await rt::spawn_blocking(std::move(work));
  co_return written;
}

// A database error, an unknown message and a NULL column all give none. The caller tests for 1, so
// each of them is treated as not a draft and leads to copies.
asio::awaitable<std::optional<std::int64_t>> read_is_draft(db::pool::PoolHandle pool, std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto stmt = conn->get().prepare("SELECT is_draft FROM messages WHERE id = ?");
  if (!stmt) co_return std::nullopt;
  stmt->bind_all(message_id);
  auto step = stmt->step();
  if (!step || !*step) co_return std::nullopt;
  co_return stmt->column_optional_int(0);
}

}  // namespace

// Both arrays are present even when empty, and a missing filename is written as null rather than
// left out.
nlohmann::ordered_json draft_attachments_json(const DraftAttachmentFetchResult& result) {
  nlohmann::ordered_json out;
  out["attachments"] = nlohmann::ordered_json::array();
  for (const auto& row : result.attachments) {
    nlohmann::ordered_json item;
    brimlet::mail::storage::to_json(item, row);
    out["attachments"].push_back(std::move(item));
  }
  out["failed"] = nlohmann::ordered_json::array();
  for (const auto& entry : result.failed) {
    nlohmann::ordered_json item;
    item["attachment_id"] = entry.attachment_id;
    item["filename"] = entry.filename ? nlohmann::ordered_json(*entry.filename) : nlohmann::ordered_json(nullptr);
    out["failed"].push_back(std::move(item));
  }
  return out;
}

// Reads a whole decimal number with at most one leading plus: "2" and "+2" give 2. Anything else
// gives 0, the mark for no usable ordinal: no id, empty text, "++2", "1.2" or a number too large
// for 64 bits.
std::uint64_t attachment_ordinal(const std::optional<std::string>& part_id) {
  if (!part_id) return 0;
  std::string_view text = *part_id;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return 0;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number followed by other text is refused as a whole: for "1.2" parsing stops at the dot, so
  // `end` is short of the text's end.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

asio::awaitable<Result> fetch_missing_draft_attachments(CacheServices services, std::string message_id) {
  auto listed = co_await list_rows(services, message_id);
  if (!listed) co_return std::unexpected(listed.error());
  std::vector<Attachment> lacking;
  for (const auto& row : *listed) {
    if (missing(row)) lacking.push_back(row);
  }
  if (lacking.empty()) co_return DraftAttachmentFetchResult{std::move(*listed), {}};

  auto fetched = co_await commands::mail::fetch_message_raw_for_eml(services, message_id);
  if (!fetched) {
    logging::warn(kTarget, "[fetch_draft_attachments] 원문 fetch 실패 message_id={} 누락 {}건 전부 실패: {}",
                  message_id, lacking.size(), fetched.error().debug_text());
    // Not an error for the caller: attachments that already have a file remain usable, so the list
    // is still returned.
    co_return all_failed(std::move(*listed), lacking);
  }
  // One ordinal per lacking row, in the same order and with zeros left in, because `(*parts)[i]`
  // is matched to `lacking[i]` below.
  std::vector<std::uint64_t> ordinals;
  for (const auto& row : lacking) ordinals.push_back(attachment_ordinal(row.part_id));
  auto parts = mime_parser::mail::extract_attachments_by_ordinals(fetched->raw, ordinals);
  // The raw message can be large and is not needed once the parts are cut out. Clearing alone
  // would keep its buffer, hence the request to shrink before the writes.
  fetched->raw.clear();
  fetched->raw.shrink_to_fit();
  if (!parts) {
    logging::warn(kTarget, "[fetch_draft_attachments] 원문 파싱 실패 message_id={}", message_id);
    co_return all_failed(std::move(*listed), lacking);
  }

  // Checked only now, so a message with nothing to fetch is answered even without a data root.
  if (!services.data_root) {
    co_return std::unexpected(
        IpcError::internal_with_detail(std::string(kFailedKey), "error.internal: data root not initialized"));
  }
  // The message id names a folder: ensure_message_folder refuses anything but a plain folder name before a path
  // is built from it.
  auto make_folder = [root = *services.data_root, message_id] {
    return commands::mail::ensure_message_folder(root, message_id);
  };
  auto folder = co_await rt::spawn_blocking(std::move(make_folder));
  if (!folder) co_return std::unexpected(IpcError::internal_with_detail(std::string(kFailedKey), folder.error()));

  DraftAttachmentFetchResult result;
  std::size_t saved = 0;
  for (std::size_t i = 0; i < lacking.size(); ++i) {
    const Attachment& row = lacking[i];
    auto& bytes = (*parts)[i];
    if (!bytes) {
      logging::warn(kTarget, "[fetch_draft_attachments] 파트 없음 att={} part_id={}", row.id,
                    row.part_id ? "Some(\"" + *row.part_id + "\")" : std::string("None"));
      result.failed.push_back(failed_entry(row));
      continue;
    }
    // Taken before the bytes are moved into the write; afterwards the string's size would no
    // longer be reliable.
    const std::uint64_t size = bytes->size();
    auto written = co_await write_attachment(*folder, row, std::move(*bytes));
    if (!written) {
      logging::warn(kTarget, "[fetch_draft_attachments] 쓰기 실패 att={}: {}", row.id, written.error());
      result.failed.push_back(failed_entry(row));
      continue;
    }
    // The row gets its path only after the file was written. A row whose write failed stays
    // without one and is tried again on the next call.
    auto changed = co_await brimlet::mail::storage::update_attachment_path(
        services.pool, row.id, commands::mail::lossy_path_text(*written), size);
    if (!changed) {
      logging::warn(kTarget, "[fetch_draft_attachments] local_path 갱신 실패 att={}: {}", row.id, changed.error());
      result.failed.push_back(failed_entry(row));
    } else if (*changed == 0) {
      // A newer save replaced the rows meanwhile: the file would belong to nothing.
      logging::warn(kTarget, "[fetch_draft_attachments] 행이 사라짐(교체/삭제) att={}", row.id);
      ::unlink(written->c_str());
      result.failed.push_back(failed_entry(row));
    } else {
      ++saved;
    }
  }

  // One event for the whole batch, and none when nothing was saved. If the message lookup that
  // supplies the account id fails, the event is skipped and the result still stands.
  if (saved > 0 && services.app) {
    auto detail = co_await brimlet::mail::storage::get_message_detail(services.pool, message_id);
    if (detail) {
      platform::emit_scoped_on_handle_with(*services.app, "mail", detail->message.account_id,
                                           nlohmann::json::object());
    }
  }
  logging::info(kTarget, "[fetch_draft_attachments] message_id={} 누락 {}건 → 저장 {}건 / 실패 {}건", message_id,
                lacking.size(), saved, result.failed.size());

  // Read again so that the answer carries the new paths. `failed` is kept from the loop, so it can
  // name a row that has since been replaced and is not in the fresh list.
  auto fresh = co_await list_rows(services, message_id);
  if (!fresh) co_return std::unexpected(fresh.error());
  result.attachments = std::move(*fresh);
  co_return result;
}

// Changes `result` in place, so the caller's object must outlive the await. Without a data root
// nothing is staged and the original paths remain.
asio::awaitable<void> stage_source_attachments_in(CacheServices services, std::string message_id,
                                                  DraftAttachmentFetchResult& result) {
  if (!services.data_root) co_return;
  const auto is_draft = co_await read_is_draft(services.pool, message_id);
  // A draft's own files are used in place; anything else gets copies the compose window may change freely.
  if (is_draft == 1) co_return;
  // `positions[k]` is the index in `result.attachments` of the row behind `sources[k]`. With an
  // inline row 0, files at 1 and 3 and no path at 2, positions are 1 and 3.
  std::vector<std::size_t> positions;
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < result.attachments.size(); ++i) {
    const auto& row = result.attachments[i];
    if (row.is_inline || !row.local_path || row.local_path->empty()) continue;
    positions.push_back(i);
    sources.push_back(*row.local_path);
  }
  if (sources.empty()) co_return;
  auto work = [root = brimlet::mail::inline_images::attachments_root(*services.data_root),
               sources = std::move(sources)] {
    return brimlet::mail::inline_images::stage_compose_attachments_in(root, sources);
  };
  auto staged = co_await rt::spawn_blocking(std::move(work));
  // Rows are flagged instead of erased in the loop, since erasing would shift the indices held in
  // `positions`.
  std::vector<bool> dropped(result.attachments.size(), false);
  for (std::size_t k = 0; k < positions.size(); ++k) {
    auto& row = result.attachments[positions[k]];
    if (!staged[k]) {
      // A file that could not be copied leaves the list altogether, so the compose window is not
      // given the source message's own file to change.
      result.failed.push_back(failed_entry(row));
      dropped[positions[k]] = true;
    } else {
      // Only the answer points at the copy; the stored row keeps the original path.
      row.local_path = commands::mail::lossy_path_text(*staged[k]);
    }
  }
  // Survivors keep their order: of four rows with row 1 dropped, rows 0, 2 and 3 remain.
  std::vector<Attachment> kept;
  for (std::size_t i = 0; i < result.attachments.size(); ++i) {
    if (!dropped[i]) kept.push_back(std::move(result.attachments[i]));
  }
  result.attachments = std::move(kept);
}

asio::awaitable<Result> fetch_draft_attachments(CacheServices services, std::string message_id) {
  logging::debug(kTarget, "[IPC fetch_draft_attachments] message_id={}", message_id);
  // `services` and `message_id` are copied here because the staging below needs them again.
  // Staging comes second so that files fetched just now are copied too.
  auto result = co_await fetch_missing_draft_attachments(services, message_id);
  if (!result) co_return std::unexpected(result.error());
  co_await stage_source_attachments_in(std::move(services), std::move(message_id), *result);
  co_return std::move(*result);
}

asio::awaitable<Result> fetch_draft_attachments(const app::AppState& state, std::string message_id) {
  // The data root is looked up on each call, and its absence is left for the steps that need it.
  CacheServices services{state.pool, state.app_handle, data_root::get()};
  auto result = co_await fetch_draft_attachments(std::move(services), std::move(message_id));
  co_return result;
}

}  // namespace brimlet::commands::compose
