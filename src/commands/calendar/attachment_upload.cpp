/*
 * Adds or removes an attachment by posting an action to the event's own address on the CalDAV
 * server, then brings the local copy in line with the answer. Both entry points first run the same
 * checks, which also record the event's updated_at before the request. The answer then goes
 * through a shared finishing step that looks for a missing ETag, applies the new event text inside
 * a guarded transaction, replaces the attachment list and announces the change. The server is
 * changed first, so a local row that moved during the round trip is left alone instead of being
 * overwritten.
 */
#include "commands/calendar/attachment_upload.h"

#include <filesystem>
#include <fstream>
#include <map>

#include "ascii/ascii.h"
#include "caldav/client/credentials.h"
#include "caldav/client/request_frame.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/ical/event_reader.h"
#include "caldav/verdict_rows.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/sync/pass.h"
#include "commands/calendar/attachment_download.h"
#include "commands/calendar/event_rows.h"
#include "commands/mail/compose_grants.h"
#include "db/sqlite.h"
#include "logging/log.h"
#include "rt/blocking.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kUploadLog = "brimlet_desktop_lib::commands::calendar::attachments";
namespace fs = std::filesystem;
namespace storage = brimlet::calendar::storage;
using PostResult = std::expected<std::pair<std::string, std::optional<std::string>>, std::string>;

// Bytes outside the RFC 3986 unreserved set become a percent sign and two hex digits: for a slash,
// 0x2F, the high half 2 and low half 15 give %2F. The loop variable is unsigned because a negative
// char would be undefined for std::isalnum and would index outside kHex.
std::string percent_encode_managed_id(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// One RFC 8607 action on the event's resource, answered with the event's new representation.
asio::awaitable<PostResult> post_attachment_action(const caldav::client::DavCredentials& creds, std::string url,
                                                   std::string action, platform::http::Headers headers,
                                                   std::optional<std::string> body) {
  auto connection = brimlet::calendar::sync::current_transport()->requests;
  // Headers and body are captured by copy and copied again into each request, so a repeated
  // attempt sends the same content as the first.
  caldav::client::BuildRequest build = [url, creds, headers, body] {
    platform::http::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = headers;
    // Asks the server to answer with the changed event, which saves a separate read; the code
    // below also copes with an answer that has no body.
    request.headers.push_back({"Prefer", "return=representation"});
    request.body = body;
    return caldav::client::apply_auth(std::move(request), creds.email, creds.auth);
  };
  auto answer = co_await caldav::client::retry_with_backoff(*connection, std::move(build));
  if (!answer) co_return std::unexpected("error.network.request_failed: " + answer.error());
  const int status = answer->status();
  auto etag = caldav::client::SimpleWebDav::extract_etag(answer->headers());
  auto text = co_await answer->read_all(caldav::client::kResourceAnswerLimit);
  if (status < 200 || status > 299) {
    std::string shown = text ? text->substr(0, 500) : "<body read failed: " + text.error().text + ">";
    co_return std::unexpected("error.network.request_failed: " + action + " HTTP " + std::to_string(status) +
                              " url=" + url + " body=" + shown);
  }
  logging::debug(kUploadLog, "[DAV {}] status={} etag={} resp_body_len={}", action, status, etag.value_or("None"),
                 text ? text->size() : 0);
  // After a 2xx, a body that cannot be read becomes an empty string, not an error, because the
  // server has already accepted the action.
  co_return std::pair{text ? std::move(*text) : std::string(), std::move(etag)};
}

struct AttachmentTarget {
  std::string guard_updated_at, url;
  caldav::client::DavCredentials creds;
};

// The checks both actions share, then the event's resource URL and the account's credentials.
asio::awaitable<Checked<AttachmentTarget>> attachment_target(const db::pool::PoolHandle& pool,
                                                             const std::string& account_id, const std::string& event_id,
                                                             const std::string& operation) {
  // Account and folder permissions are checked before credentials are loaded, so a refused action
  // never gets as far as a request.
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  auto read = co_await storage::get_event(pool, event_id);
  if (!read) co_return std::unexpected(keyed_internal(read.error()));
  // An event of another account is none of this one's: its server and credentials are not the account's.
  if (!*read || (*read)->account_id != account_id)
    co_return std::unexpected(event_not_found(event_id));
  auto folder_ok = co_await ensure_event_folder_not_read_only(pool, (*read)->calendar_id, operation);
  if (!folder_ok) co_return std::unexpected(std::move(folder_ok.error()));
  if (!(*read)->url || (*read)->url->empty())
    co_return std::unexpected(
        IpcError::validation_with_detail("error.calendar.attachment_event_url_missing", "event_id=" + event_id));
  AttachmentTarget out;
  // Taken before the request goes out; apply_attachment_response hands it over as the version that
  // was read, so a later edit can be noticed.
  out.guard_updated_at = (*read)->updated_at;
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  // base_url must be read before the next line moves the credentials away.
  out.url = caldav::client::resolve_full_url(creds->base_url, *(*read)->url);
  out.creds = std::move(*creds);
  co_return out;
}

asio::awaitable<Checked<void>> finish_attachment_action(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                        std::string account_id, std::string event_id,
                                                        AttachmentTarget target, PostResult posted) {
  if (!posted) co_return std::unexpected(keyed_internal(posted.error()));
  auto etag = std::move(posted->second);
  // Without an ETag in the answer, a HEAD request asks for the current one. If that fails too,
  // etag stays empty and the work goes on, since the attachment change itself is already made on
  // the server.
  if (!etag) {
    caldav::client::SimpleWebDav dav(target.creds.email, target.creds.auth,
                                     brimlet::calendar::sync::current_transport()->requests);
    auto head = co_await dav.head_etag(target.url);
    if (head) etag = std::move(*head);
  }
  auto applied = co_await apply_attachment_response(pool, event_id, std::move(posted->first), std::move(etag),
                                                    target.creds.base_url, target.guard_updated_at);
  if (!applied) co_return applied;
  // The change is announced after a successful apply, which includes the cases where
  // apply_attachment_response found nothing to store.
  emit_calendar_changed(app, account_id);
  co_return Checked<void>{};
}

IpcError read_refusal(const std::string& path, const std::string& why) {
  return IpcError::validation_with_detail("error.calendar.attachment_read_failed", "file_path=" + path + " err=" + why);
}

}  // namespace

std::string guess_mime_from_path(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain"},
      {"csv", "text/csv"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"zip", "application/zip"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"hwp", "application/x-hwp"},
  };
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string extension = ascii::lower(name.substr(dot + 1));
  const auto found = kTypes.find(extension);
  return found == kTypes.end() ? "application/octet-stream" : found->second;
}

asio::awaitable<Checked<void>> apply_attachment_response(db::pool::PoolHandle pool, std::string event_id,
                                                         std::string body, std::optional<std::string> etag,
                                                         std::string base_url, std::string guard_updated_at) {
  std::optional<caldav::ical::ParsedEvent> parsed;
  // Parsing is tried just for text that contains an event; an empty or unrelated body leaves
  // parsed unset, and then the ETag alone may still be recorded.
  if (body.find("BEGIN:VEVENT") != std::string::npos) parsed = caldav::ical::parse_vevent(body);
  if (!parsed && !etag) co_return Checked<void>{};
  auto event = co_await storage::get_event(pool, event_id);
  if (!event) co_return std::unexpected(keyed_internal(event.error()));
  // The event may have been deleted locally while the request ran; there is then no row to update.
  if (!*event) co_return Checked<void>{};
  // Kept outside the block because the transaction must be finished before the attachment list is
  // replaced through the pool.
  std::int64_t changed = 0;
  {
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // write between the first statement of apply_on and the commit.
    auto tx = co_await db::pool::begin_immediate(pool);
    if (!tx) co_return std::unexpected(keyed_internal(tx.error().text()));
    // The event is the server's rewrite of the resource now, with the text it answered, as the push machine has it.
    const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, (*event)->calendar_id,
                                          (*event)->uid};
    const caldav::verdict_rows::ReadRows read{{{event_id, guard_updated_at}}, std::nullopt};
    auto applied = caldav::verdict_rows::apply_on(tx->conn(), key, caldav::push_machine::rewritten(std::move(etag)),
                                                  read, storage::now_text(),
                                                  parsed ? std::optional<std::string>(body) : std::nullopt);
    if (!applied) co_return std::unexpected(keyed_internal(applied.error()));
    auto committed = tx->commit();
    if (!committed) co_return std::unexpected(keyed_internal(committed.error().text()));
    changed = applied->stamped;
  }
  // Zero stamped rows means the guard no longer matched. The attachment list is skipped too, so
  // that it does not get ahead of the event row it belongs to.
  if (changed == 0) {
    logging::warn(kUploadLog, "[attachment] 로컬 apply 보류 — POST 왕복 중 이벤트 변경 감지: event_id={} (다음 sync 로 수렴)",
                  event_id);
    co_return Checked<void>{};
  }
  // An ETag by itself says nothing about the attachments, so the stored list stays.
  if (!parsed) co_return Checked<void>{};
  auto replaced = co_await storage::replace_event_attachments(pool, event_id, parsed->attachments, base_url);
  if (!replaced) co_return std::unexpected(keyed_internal(replaced.error()));
  co_return Checked<void>{};
}

asio::awaitable<Checked<void>> add_event_attachment(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app,
                                                    std::string account_id, std::string event_id, std::string file_path) {
  logging::debug(kUploadLog, "[IPC add_event_attachment] account_id={} event_id={} file_path={}", account_id, event_id,
                 file_path);
  auto target = co_await attachment_target(pool, account_id, event_id, "add_event_attachment");
  if (!target) co_return std::unexpected(std::move(target.error()));

  // The page may name any path: only a file the user chose, or one of the program's own attachments, is sent.
  auto source = mail::granted_source_file(file_path);
  if (!source) co_return std::unexpected(read_refusal(file_path, "not a chosen file"));
  // A path ending in a slash has an empty filename, which the next line refuses along with a
  // trailing "..".
  const std::string name = fs::path(file_path).filename().string();
  if (name.empty() || name == "..") co_return std::unexpected(read_refusal(file_path, "no file name"));
  // The name goes out inside a header: a line break there would start a header of its own.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) co_return std::unexpected(read_refusal(file_path, "control character in file name"));
  std::error_code ec;
  // The size is asked for before reading, so a file over the limit is not loaded into memory.
  // Exactly 67108864 bytes passes and one more is refused.
  const auto size = fs::file_size(*source, ec);
  if (ec) co_return std::unexpected(read_refusal(file_path, ec.message()));
  if (size > kEventAttachmentCap) co_return std::unexpected(read_refusal(file_path, "larger than 64 MiB"));
  auto work = [path = *source]() -> std::expected<std::string, std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("cannot open"));
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Reaching the end of the file sets eofbit, not badbit, so bad() picks out real read errors.
    if (in.bad()) return std::unexpected(std::string("read failed"));
    return bytes;
  };
  auto bytes = co_await rt::spawn_blocking(std::move(work));
  if (!bytes) co_return std::unexpected(read_refusal(file_path, bytes.error()));

  std::string quoted;
  // A double quote would end the quoted filename early, so quotes are dropped: a"b.pdf is sent as
  // ab.pdf.
  for (char c : name)
    if (c != '"') quoted.push_back(c);
  const std::string content_type = guess_mime_from_path(file_path);
  const std::string url = caldav::client::append_query(target->url, "action=attachment-add");
  logging::debug(kUploadLog, "[DAV add_attachment] url={} filename={} content_type={} bytes={}", url, quoted,
                 content_type, bytes->size());
  platform::http::Headers headers{{"Content-Type", content_type},
                                  {"Content-Disposition", "attachment; filename=\"" + quoted + "\""}};
  // This call finishes before the next one moves target, so the credentials passed by reference
  // stay valid throughout. The bytes can be moved because their size was already logged.
  auto posted = co_await post_attachment_action(target->creds, url, "attachment-add", std::move(headers),
                                                std::move(*bytes));
  auto done = co_await finish_attachment_action(std::move(pool), std::move(app), std::move(account_id),
                                                std::move(event_id), std::move(*target), std::move(posted));
  co_return done;
}

asio::awaitable<Checked<void>> remove_event_attachment(db::pool::PoolHandle pool,
                                                       std::optional<platform::AppHandle> app, std::string account_id,
                                                       std::string event_id, std::string managed_id) {
  logging::debug(kUploadLog, "[IPC remove_event_attachment] account_id={} event_id={} managed_id={}", account_id,
                 event_id, managed_id);
  auto target = co_await attachment_target(pool, account_id, event_id, "remove_event_attachment");
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The id is encoded so that a character such as & inside it stays part of the value instead of
  // starting another query parameter.
  const std::string url = caldav::client::append_query(
      target->url, "action=attachment-remove&managed-id=" + percent_encode_managed_id(managed_id));
  logging::debug(kUploadLog, "[DAV remove_attachment] url={} managed_id={}", url, managed_id);
  platform::http::Headers no_headers;
  // Removal is expressed by the query alone, so the request carries neither content headers nor a
  // body.
  auto posted = co_await post_attachment_action(target->creds, url, "attachment-remove", std::move(no_headers),
                                                std::nullopt);
  auto done = co_await finish_attachment_action(std::move(pool), std::move(app), std::move(account_id),
                                                std::move(event_id), std::move(*target), std::move(posted));
  co_return done;
}

}  // namespace brimlet::commands::calendar
