/*
 * Turns an attachment id into the path of a file on disk. The row is loaded first; then a file
 * outside the attachments folder is brought in, a cached file is reused, or the part is cut out of
 * the raw message from the server. New bytes are written into the message's folder before the row
 * is updated, so that record_path can remove the file again if the row has gone in the meantime. A
 * change event follows only after the row is recorded. The Gmail reader is process-wide state
 * behind a mutex and is copied out before use.
 */
#include "commands/mail/attachment_cache.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <limits>
#include <mutex>

#include "commands/mail/attachment_files.h"
#include "commands/mail/lookups.h"
#include "data_root/data_root.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "mail/storage/bodies.h"
#include "mail/storage/records.h"
#include "mime_parser/mail/parser.h"
#include "platform/change_events.h"
#include "rt/blocking.h"
#include "sync/imap_provider/foreground.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
using brimlet::mail::storage::Attachment;
using error::IpcError;
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
constexpr std::string_view kFailed = "error.mail.attachment_failed";

template <typename T>
using Answer = std::expected<T, IpcError>;

// Decimal digits with an optional leading '+', within the type's range.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text) {
  // std::from_chars does not accept a leading plus, so one is removed here: "+7" gives 7, while
  // "++7" still fails on the second sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end pointer rejects trailing text, since "12a" would otherwise parse as 12. A
  // value too large sets ec: "4294967296" fails for a 32-bit type and passes for a 64-bit one.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps a database failure apart from a missing row: the first is the error text, the second an
// empty optional, which fetch_and_cache_attachment turns into not_found.
asio::awaitable<std::expected<std::optional<Attachment>, std::string>> load_row(db::pool::PoolHandle pool,
                                                                                std::string id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT id, message_id, filename, mime_type, size, part_id, content_id, is_inline, method, local_path, "
      "fetched, created_at FROM attachments WHERE id = ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<Attachment>();
  co_return brimlet::mail::storage::row_to_attachment(*stmt);
}

// Default content of the Gmail slot. It returns an error the callers can handle, whereas calling
// an empty std::function would throw.
GmailRawReader unavailable_gmail_raw() {
  return [](db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string,
            std::string) -> asio::awaitable<std::expected<std::string, SyncError>> {
    co_return std::unexpected(SyncError::connection("gmail raw message reader not available"));
  };
}

// A function-local static is built on first use and its initialisation is thread-safe, so a reader
// can be installed early in start-up without depending on the order of globals.
std::mutex& gmail_slot_mutex() {
  static std::mutex m;
  return m;
}
// Hands out a reference to the shared slot itself, so a caller must hold gmail_slot_mutex() for as
// long as it reads or assigns through it.
GmailRawReader& gmail_slot() {
  static GmailRawReader slot = unavailable_gmail_raw();
  return slot;
}

// Adapts the IMAP fetch to the signature of RawMessageSources::imap. The fetch answers with a
// pair, of which only the raw message is passed on.
asio::awaitable<std::expected<std::string, SyncError>> imap_raw(db::pool::PoolHandle pool, std::string account_id,
                                                               std::string folder_id, std::uint32_t uid) {
  auto fetched =
      co_await sync::imap_provider::fetch_message_raw_full_with_generation(std::move(pool), std::move(account_id),
                                                                           std::move(folder_id), uid);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return std::move(fetched->first);
}

// Without an app handle no event is sent and the caller's result stays the same, so the cache also
// works with no application attached.
void emit_changed(const CacheServices& services, const std::string& account_id, nlohmann::ordered_json extra) {
  if (services.app) platform::emit_scoped_on_handle_with(*services.app, "mail", account_id, std::move(extra));
}

// Folder, reserved name and bytes, on the blocking pool: the path written, or the OS text.
asio::awaitable<std::expected<fs::path, std::string>> write_into_folder(fs::path data_root, Attachment row,
                                                                        std::string bytes) {
  // The row and the bytes are moved into the closure, so the attachment is not copied here and the
  // work refers to nothing in the coroutine's frame.
  auto work = [data_root = std::move(data_root), row = std::move(row),
               bytes = std::move(bytes)]() -> std::expected<fs::path, std::string> {
    auto folder = ensure_message_folder(data_root, row.message_id);
    if (!folder) return std::unexpected(folder.error());
    // A row without a filename is saved as "attachment".
    const std::string name = brimlet::mail::inline_images::sanitize_attachment_filename(
        row.filename.value_or("attachment"), "attachment");
    // The part id, or the row id when there is none, is only used if the name is taken: a second
    // "report.pdf" with part id 3 becomes "report (3).pdf".
    return write_attachment_file(*folder, name, row.part_id.value_or(row.id), bytes);
  };
  auto written = co_await rt::spawn_blocking(std::move(work));
  co_return written;
}

// vanished means that the update ran without error but matched no row. It is kept apart from a
// database error because each caller answers it with not_found.
enum class Recorded { done, vanished };

// update_attachment_path and what follows from its answer; the path text on success.
asio::awaitable<Answer<Recorded>> record_path(const CacheServices& services, const Attachment& row,
                                              const fs::path& path, std::uint64_t size) {
  auto changed = co_await brimlet::mail::storage::update_attachment_path(services.pool, row.id,
                                                                         lossy_path_text(path), size);
  if (!changed) {
    logging::warn(kTarget, "[fetch_and_cache_attachment] local_path update failed id={} error={}", row.id,
                  changed.error());
    co_return std::unexpected(IpcError::from_keyed(changed.error()));
  }
  // Zero changed rows means the attachment was deleted or replaced while its bytes were being
  // fetched. No row would point to the new file, so it is removed; a failure to remove it does not
  // change the answer.
  if (*changed == 0) {
    std::error_code ignored;
    fs::remove(path, ignored);
    co_return Recorded::vanished;
  }
  co_return Recorded::done;
}

// Has three results: an error when a database query fails, an empty optional when the server gives
// no usable copy, and the decoded bytes otherwise. The caller answers the empty case by reading
// the original file. Only a failed download fills in failure.
asio::awaitable<Answer<std::optional<std::string>>> fetch_server_copy_raw(
    const CacheServices& services, const Attachment& row, const brimlet::mail::storage::Message& message,
    std::optional<std::string>& failure) {
  auto gmail_id = co_await gmail_remote_id(services.pool, message.id);
  if (!gmail_id) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", gmail_id.error()));
  // A message with no Gmail id needs both a folder and a uid to be found over IMAP. Lacking
  // either, there is nothing to ask the server for.
  if (!*gmail_id && (!message.folder_id || !message.uid)) co_return std::optional<std::string>();

  std::int64_t earlier = 0;
  {
    // The connection lives only in this scope, so it is not held while the download below waits
    // for the server.
    auto conn = co_await services.pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", conn.error().text()));
    // Counts the attachments of the same name that come before this one. With "scan.pdf" as parts
    // 2, 4 and 5, the row for part 5 gets 2. The casts compare numbers, because as text "10" sorts
    // before "9". IS lets a null filename match other null filenames, and a null part id makes the
    // comparison null, which gives 0.
    auto stmt = conn->get().prepare(
        "SELECT COUNT(*) FROM attachments WHERE message_id = ? AND is_inline = 0 AND filename IS ? AND "
        "CAST(part_id AS INTEGER) < CAST(? AS INTEGER)");
    if (!stmt) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", stmt.error().text()));
    stmt->bind(1, message.id);
    if (row.filename) stmt->bind(2, *row.filename);
    else stmt->bind(2, db::Null{});
    if (row.part_id) stmt->bind(3, *row.part_id);
    else stmt->bind(3, db::Null{});
    auto step = stmt->step();
    if (!step) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", step.error().text()));
    earlier = *step ? stmt->column_int(0) : 0;
  }

  // std::expected needs an initial state; this error is overwritten in both branches below.
  std::expected<std::string, SyncError> raw = std::unexpected(SyncError::protocol(""));
  if (*gmail_id) {
    auto fetched = co_await services.sources.gmail(services.pool, services.app, message.account_id, **gmail_id);
    raw = std::move(fetched);
  } else {
    const auto uid = static_cast<std::uint32_t>(*message.uid);
    auto fetched = co_await services.sources.imap(services.pool, message.account_id, *message.folder_id, uid);
    raw = std::move(fetched);
  }
  // A failed download is logged but not returned as an error, so that the caller can still fall
  // back to the original file.
  if (!raw) {
    failure = raw.error().text();
    logging::warn(kTarget, "[ATTACHMENT] server copy could not be fetched, using the original file id={} error={}",
                  row.id, *failure);
    co_return std::optional<std::string>();
  }
  auto part = mime_parser::mail::extract_attachment_by_filename(*raw, row.filename.value_or(""),
                                                               static_cast<std::size_t>(earlier));
  if (!part) {
    logging::warn(kTarget, "[ATTACHMENT] server copy holds no matching attachment, using the original file id={}",
                  row.id);
  }
  // May be empty when no part matched the name, which the caller treats like a failed download.
  co_return part;
}

// Brings a file from outside the attachments folder into it. The row must have a local_path, which
// the caller has checked, because the fallback below dereferences it.
asio::awaitable<Answer<std::string>> adopt_external_attachment(const CacheServices& services, Attachment row,
                                                               fs::path data_root) {
  auto detail = co_await brimlet::mail::storage::get_message_detail(services.pool, row.message_id);
  if (!detail) co_return std::unexpected(detail.error());
  const auto& message = detail->message;

  // Decides whether the server is asked first. A "sent" message qualifies, a "synced" one only if
  // it is not a draft, and with any other status the user's own file is read directly.
  bool server_copy = false;
  if (message.sync_status == "sent") {
    server_copy = true;
  } else if (message.sync_status == "synced") {
    auto conn = co_await services.pool->acquire();
    if (!conn) co_return std::unexpected(IpcError::internal_with_detail("error.mail.outbox_failed", "server draft " + conn.error().text()));
    auto stmt = conn->get().prepare(
        "SELECT EXISTS (SELECT 1 FROM messages m WHERE m.id = ?1 AND (m.is_draft = 1 OR m.gmail_draft_id IS NOT NULL "
        "OR EXISTS (SELECT 1 FROM message_bridge mb JOIN folders f ON f.id = mb.folder_id WHERE mb.message_id = m.id "
        "AND f.folder_type = 'drafts')))");
    if (!stmt) co_return std::unexpected(IpcError::internal_with_detail("error.mail.outbox_failed", "server draft " + stmt.error().text()));
    stmt->bind_all(message.id);
    auto step = stmt->step();
    if (!step) co_return std::unexpected(IpcError::internal_with_detail("error.mail.outbox_failed", "server draft " + step.error().text()));
    // The query yields 1 if the message is flagged as a draft, has a Gmail draft id or is linked
    // to a drafts folder, so the result is negated: a draft takes the local file.
    server_copy = !(*step && stmt->column_int(0) != 0);
  }

  std::optional<std::string> bytes;
  std::string source = "server";
  if (server_copy) {
    std::optional<std::string> failure;
    auto fetched = co_await fetch_server_copy_raw(services, row, message, failure);
    if (!fetched) co_return std::unexpected(fetched.error());
    bytes = std::move(*fetched);
  }
  // Reached with no bytes both when the server was not asked and when it had no usable copy.
  if (!bytes) {
    source = "local";
    // Disk reads can block, so this one runs on the blocking pool; the path is copied into the
    // closure.
    auto work = [path = fs::path(*row.local_path)] { return read_regular_file(path); };
    auto read = co_await rt::spawn_blocking(std::move(work));
    if (!read) {
      logging::warn(kTarget, "[ATTACHMENT] nothing to bring in, neither server copy nor original file id={}", row.id);
      co_return std::unexpected(IpcError::not_found(std::string(kFailed)));
    }
    bytes = std::move(*read);
  }

  // Taken now because the bytes are moved away in the next call.
  const std::uint64_t size = bytes->size();
  auto written = co_await write_into_folder(data_root, row, std::move(*bytes));
  if (!written) co_return std::unexpected(IpcError::internal_with_detail(std::string(kFailed), written.error()));
  // Until this update succeeds the row still names the user's own file. Afterwards local_path lies
  // inside the folder, so the next call no longer comes through here.
  auto recorded = co_await record_path(services, row, *written, size);
  if (!recorded) co_return std::unexpected(recorded.error());
  if (*recorded == Recorded::vanished) {
    logging::warn(kTarget, "[ATTACHMENT] row vanished while bringing the file in, file cleaned up id={}", row.id);
    co_return std::unexpected(IpcError::not_found(std::string(kFailed)));
  }
  logging::info(kTarget, "[ATTACHMENT] attachment from outside the root brought into app storage id={} source={} bytes={}",
                row.id, source, size);
  // This event names the message, whereas an ordinary download sends an empty object.
  emit_changed(services, message.account_id, {{"message_id", message.id}});
  co_return lossy_path_text(*written);
}

// The attachment's decoded bytes from the server, or the answer for the page.
asio::awaitable<Answer<std::string>> fetch_part(const CacheServices& services, const Attachment& row,
                                                const brimlet::mail::storage::Message& message) {
  // A Gmail remote id decides the route: with one, the message is read through the Gmail reader,
  // and folder and uid are not looked at.
  auto gmail_id = co_await gmail_remote_id(services.pool, message.id);
  if (!gmail_id) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", gmail_id.error()));
  if (*gmail_id) {
    auto raw = co_await services.sources.gmail(services.pool, services.app, message.account_id, **gmail_id);
    if (!raw) co_return std::unexpected(IpcError::network_with_detail(std::string(kFailed), raw.error().text()));
    // part_id is used as the ordinal of the attachment within the message. A null or non-numeric
    // one fails to parse and is answered with not_found.
    const auto ordinal = parse_unsigned<std::uint64_t>(row.part_id.value_or(""));
    if (!ordinal) co_return std::unexpected(IpcError::not_found(std::string(kFailed)));
    auto part = mime_parser::mail::extract_attachment_by_ordinal(*raw, static_cast<std::size_t>(*ordinal));
    if (!part) co_return std::unexpected(IpcError::not_found(std::string(kFailed)));
    co_return std::move(*part);
  }

  const auto ordinal = parse_unsigned<std::uint32_t>(row.part_id.value_or(""));
  // The uid is range-checked before it is narrowed to 32 bits: 4294967295 passes, 4294967296 and
  // -1 are refused. Everything is checked before the download, so an unusable row costs no network
  // traffic.
  if (!message.folder_id || !message.uid || !ordinal || *message.uid < 0 ||
      *message.uid > std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  }
  const auto uid = static_cast<std::uint32_t>(*message.uid);
  // steady_clock is not affected by changes to the system time, so the durations logged below
  // cannot be negative.
  const auto started = std::chrono::steady_clock::now();
  logging::debug(kTarget, "[ATTACHMENT] fetch start folder={} uid={} part={}", *message.folder_id, uid, *ordinal);
  std::optional<std::string> part;
  {
    // The raw message lives only in this scope: the part is cut out of it and the rest is freed at once.
    auto raw = co_await services.sources.imap(services.pool, message.account_id, *message.folder_id, uid);
    if (!raw) co_return std::unexpected(IpcError::network_with_detail(std::string(kFailed), raw.error().text()));
    const auto fetched_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    part = mime_parser::mail::extract_attachment_by_ordinal(*raw, *ordinal);
    // Here a missing part is reported as a network error with a sync detail, whereas the Gmail
    // branch answers not_found.
    if (!part) {
      const SyncError missing = SyncError::protocol("error.sync.imap_sync_failed: attachment part_id " +
                                                    std::to_string(*ordinal) + " not found");
      co_return std::unexpected(IpcError::network_with_detail(std::string(kFailed), missing.text()));
    }
    const auto total_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Slow fetches are logged at a more visible level: 999 ms is debug, 1000 ms is info.
    logging::log(total_ms >= 1000 ? logging::Level::info : logging::Level::debug, kTarget,
                 "[ATTACHMENT] fetch done uid={} part={} bytes={} fetch={}ms total={}ms", uid, *ordinal, part->size(),
                 fetched_ms, total_ms);
  }
  co_return std::move(*part);
}

// Adapts the free function below to the interface of the reading commands. The app handle is the
// only state it keeps between calls.
class DiskAttachmentCache final : public brimlet::mail::reading::AttachmentCache {
 public:
  explicit DiskAttachmentCache(std::optional<platform::AppHandle> app) : app_(std::move(app)) {}
  asio::awaitable<std::expected<std::string, IpcError>> fetch_and_cache_attachment(db::pool::PoolHandle pool,
                                                                                  std::string attachment_id) override {
    // Built anew for each call, so the current data root is read, and the default member
    // initialiser of sources picks up a Gmail reader installed after this object was made.
    CacheServices services{std::move(pool), app_, data_root::get()};
    // The qualifier is needed: the bare name would find this member function instead of the free
    // one.
    auto path = co_await mail::fetch_and_cache_attachment(std::move(services), std::move(attachment_id));
    co_return path;
  }

 private:
  std::optional<platform::AppHandle> app_;
};

}  // namespace

// The reader is copied under the lock and called outside it. A download therefore does not block
// an install, and it keeps the reader it started with.
RawMessageSources default_raw_sources() {
  GmailRawReader gmail;
  {
    std::lock_guard lock(gmail_slot_mutex());
    gmail = gmail_slot();
  }
  return RawMessageSources{imap_raw, std::move(gmail)};
}

// An empty function is replaced by the failing default, so the slot always holds something
// callable.
void install_gmail_raw_reader(GmailRawReader reader) {
  std::lock_guard lock(gmail_slot_mutex());
  gmail_slot() = reader ? std::move(reader) : unavailable_gmail_raw();
}

asio::awaitable<std::expected<std::string, IpcError>> fetch_and_cache_attachment(CacheServices services,
                                                                                std::string attachment_id) {
  auto loaded = co_await load_row(services.pool, attachment_id);
  if (!loaded) {
    co_return std::unexpected(IpcError::from_keyed(std::string(kFailed) + ": " + loaded.error()));
  }
  if (!*loaded) co_return std::unexpected(IpcError::not_found(std::string(kFailed)));
  Attachment row = std::move(**loaded);

  // This must come before the reuse check below, which would otherwise return the user's own file
  // if it still exists. Inline parts and calls without a data root skip this step.
  if (!row.is_inline && row.local_path && services.data_root &&
      !recorded_path_inside(*services.data_root, fs::path(*row.local_path))) {
    auto adopted = co_await adopt_external_attachment(services, std::move(row), *services.data_root);
    co_return adopted;
  }

  // The flag on the row is not enough, since the file may have been deleted from disk. In that
  // case, or if the check itself fails, the code goes on and downloads it again.
  if (row.fetched && row.local_path) {
    std::error_code ec;
    if (fs::exists(fs::path(*row.local_path), ec)) co_return *row.local_path;
  }

  auto detail = co_await brimlet::mail::storage::get_message_detail(services.pool, row.message_id);
  if (!detail) co_return std::unexpected(detail.error());
  const auto message = std::move(detail->message);

  auto bytes = co_await fetch_part(services, row, message);
  if (!bytes) co_return std::unexpected(bytes.error());

  // The file's folder is derived from the data root, so without one the bytes cannot be stored.
  if (!services.data_root) {
    co_return std::unexpected(
        IpcError::internal_with_detail(std::string(kFailed), "error.internal: data root not initialized"));
  }
  const std::uint64_t size = bytes->size();
  auto written = co_await write_into_folder(*services.data_root, row, std::move(*bytes));
  if (!written) co_return std::unexpected(IpcError::internal_with_detail(std::string(kFailed), written.error()));
  auto recorded = co_await record_path(services, row, *written, size);
  if (!recorded) co_return std::unexpected(recorded.error());
  // The file has already been removed by record_path; only the answer is left to give.
  if (*recorded == Recorded::vanished) {
    logging::warn(kTarget, "[fetch_and_cache_attachment] row vanished (replaced or deleted), file cleaned up id={}",
                  row.id);
    co_return std::unexpected(IpcError::not_found(std::string(kFailed)));
  }
  emit_changed(services, message.account_id, nlohmann::json::object());
  const std::string text = lossy_path_text(*written);
  logging::info(kTarget, "[ATTACHMENT] download complete file={} path={}", row.filename.value_or("attachment"), text);
  co_return text;
}

std::shared_ptr<brimlet::mail::reading::AttachmentCache> disk_attachment_cache(std::optional<platform::AppHandle> app) {
  return std::make_shared<DiskAttachmentCache>(std::move(app));
}

}  // namespace brimlet::commands::mail
