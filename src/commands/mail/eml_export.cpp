/*
 * Fetches the raw bytes of a stored message from its mail source, removes the draft push header
 * and writes the result to disk. Both entry points share fetch_message_raw_for_eml, which picks
 * the Gmail or IMAP source from the stored record. Saving checks the user's grant for the path
 * before the fetch and consumes it after the write, while exporting needs no grant because it
 * writes into the message's own folder. File work runs through rt::spawn_blocking, in closures
 * that own their path and bytes.
 */
#include "commands/mail/eml_export.h"



#include "ascii/ascii.h"
#include "commands/mail/attachment_files.h"
#include "commands/mail/compose_grants.h"
#include "commands/mail/lookups.h"
#include "logging/log.h"
#include "mail/inline/disk.h"
#include "mail/inline/file_names.h"
#include "mail/storage/bodies.h"
#include "rt/blocking.h"
#include "user_files/user_file.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
using error::IpcError;
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";

// The length test comes first so that the index is valid. The name is 20 characters long, so
// line[20] has to be the colon: "X-Brimlet-Draft-Pushed: 1" has an 'e' there and is kept. Letter
// case is ignored.
bool is_push_header(std::string_view line) {
  if (line.size() <= kDraftPushHeader.size() || line[kDraftPushHeader.size()] != ':') return false;
  return ascii::istarts_with(line, kDraftPushHeader);
}

}  // namespace

// One pass collects the ranges to drop, a second copies what lies between them. The view points
// into raw, so raw must stay unchanged until the copy is finished.
std::string strip_draft_push_header(std::string raw) {
  const std::string_view all(raw);
  std::vector<std::pair<std::size_t, std::size_t>> dropped;  // [begin, end) ranges of the header block
  bool dropping = false;
  std::size_t pos = 0;
  while (pos < all.size()) {
    const auto lf = all.find('\n', pos);
    // The line feed belongs to its line, so dropping a line leaves no empty one behind, which
    // would end the header block early. A last line without a line feed runs to the end of the
    // input.
    const std::size_t end = lf == std::string_view::npos ? all.size() : lf + 1;
    const std::string_view line = all.substr(pos, end - pos);
    // The first empty line ends the headers; a body line that looks like the push header is
    // therefore never touched.
    if (line == "\n" || line == "\r\n") break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A continuation follows the fate of the line it continues.
    } else {
      dropping = is_push_header(line);
    }
    if (dropping) {
      // Touching ranges are merged: a header at [0, 30) with a continuation at [30, 45) becomes
      // the single range [0, 45).
      if (!dropped.empty() && dropped.back().second == pos) dropped.back().second = end;
      else dropped.emplace_back(pos, end);
    }
    pos = end;
  }
  if (dropped.empty()) return raw;
  std::string out;
  out.reserve(raw.size());
  std::size_t kept_from = 0;
  // Copies the gap before each range. With 100 bytes and the range [20, 50), this appends bytes 0
  // to 19 and the tail append adds 50 to 99.
  for (const auto& [begin, end] : dropped) {
    out.append(all.substr(kept_from, begin - kept_from));
    kept_from = end;
  }
  out.append(all.substr(kept_from));
  return out;
}

asio::awaitable<std::expected<RawForEml, IpcError>> fetch_message_raw_for_eml(CacheServices services,
                                                                              std::string message_id) {
  auto detail = co_await brimlet::mail::storage::get_message_detail(services.pool, message_id);
  if (!detail) co_return std::unexpected(detail.error());
  const auto& message = detail->message;
  auto gmail_id = co_await gmail_remote_id(services.pool, message_id);
  if (!gmail_id) co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", gmail_id.error()));
  // A placeholder error only; both branches below either overwrite it or return.
  std::expected<std::string, SyncError> raw = std::unexpected(SyncError::protocol(""));
  // gmail_id is an optional inside an expected: a failed query has already returned, and an empty
  // optional means the message is fetched over IMAP.
  if (*gmail_id) {
    auto fetched = co_await services.sources.gmail(services.pool, services.app, message.account_id, **gmail_id);
    raw = std::move(fetched);
  } else {
    // IMAP UIDs are unsigned 32-bit numbers, so the range is tested before the cast below;
    // 4294967296 would otherwise wrap to 0 and name a different message.
    if (!message.folder_id || !message.uid || *message.uid < 0 || *message.uid > 0xFFFFFFFFll) {
      co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
    }
    auto fetched = co_await services.sources.imap(services.pool, message.account_id, *message.folder_id,
                                                  static_cast<std::uint32_t>(*message.uid));
    raw = std::move(fetched);
  }
  if (!raw) co_return std::unexpected(IpcError::network_with_detail("error.mail.fetch_failed", raw.error().text()));
  co_return RawForEml{strip_draft_push_header(std::move(*raw)), message.subject};
}

std::string eml_display_name(const std::optional<std::string>& subject) {
  return brimlet::mail::inline_images::sanitize_attachment_filename(subject.value_or("message"), "message") + ".eml";
}

asio::awaitable<std::expected<void, IpcError>> save_message_eml(CacheServices services, std::string message_id,
                                                                std::string file_path) {
  logging::debug(kTarget, "[IPC save_message_eml] message_id={} path={}", message_id, file_path);
  // Sender-controlled bytes go only where the user chose to save them, never to a path the page made up.
  if (!is_save_path_granted(fs::path(file_path))) {
    logging::warn(kTarget, "[save_message_eml] refused, the path was not chosen in a save panel");
    co_return std::unexpected(IpcError::validation("error.file.write_failed"));
  }
  auto fetched = co_await fetch_message_raw_for_eml(std::move(services), std::move(message_id));
  if (!fetched) co_return std::unexpected(fetched.error());
  // Taken now because the next statement moves the bytes away, and the log line at the end still
  // needs the count.
  const std::size_t size = fetched->raw.size();
  auto work = [path = fs::path(file_path), raw = std::move(fetched->raw)] {
    return user_files::write_user_file(path, raw);
  };
  auto written = co_await rt::spawn_blocking(std::move(work));
  if (!written) {
    // A refused write becomes a validation error without detail, the same answer as for a path
    // without a grant; other write failures are internal errors that carry the reason.
    if (written.error().refused) {
      logging::warn(kTarget, "[save_message_eml] refused, {}", written.error().text);
      co_return std::unexpected(IpcError::validation("error.file.write_failed"));
    }
    co_return std::unexpected(IpcError::internal_with_detail("error.file.write_failed", written.error().text));
  }
  // Reached only after a successful write, so a failed fetch or write does not use up the grant.
  consume_save_grant(fs::path(file_path));
  logging::info(kTarget, "[EmlExport] saved path={} bytes={}", file_path, size);
  co_return std::expected<void, IpcError>{};
}

asio::awaitable<std::expected<EmlExport, IpcError>> export_message_eml(CacheServices services, std::string message_id) {
  logging::debug(kTarget, "[IPC export_message_eml] message_id={}", message_id);
  // Copied out before services is moved into the fetch.
  const auto data_root = services.data_root;
  auto fetched = co_await fetch_message_raw_for_eml(std::move(services), message_id);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!data_root) {
    co_return std::unexpected(
        IpcError::internal_with_detail("error.mail.attachment_failed", "error.internal: data root not initialized"));
  }
  const std::size_t size = fetched->raw.size();
  // The id is needed here for the folder, which is why the fetch above got a copy of message_id
  // and not the moved string.
  auto work = [root = *data_root, id = message_id, raw = std::move(fetched->raw)]() -> std::expected<fs::path, std::string> {
    auto folder = ensure_message_folder(root, id);
    if (!folder) return std::unexpected(folder.error());
    // The name is fixed, so exporting the same message again writes to the same file.
    const fs::path target = *folder / "original.eml";
    // The program's own name in its own folder: a link planted there is replaced, never followed.
    auto done = user_files::write_user_file(target, raw, 0600, user_files::AtLink::replace);
    if (!done) return std::unexpected(done.error().text);
    return target;
  };
  auto written = co_await rt::spawn_blocking(std::move(work));
  if (!written) co_return std::unexpected(IpcError::internal_with_detail("error.mail.attachment_failed", written.error()));
  EmlExport out{lossy_path_text(*written), eml_display_name(fetched->subject)};
  logging::info(kTarget, "[EmlExport] exported name={} path={} bytes={}", out.name, out.path, size);
  co_return out;
}

}  // namespace brimlet::commands::mail
