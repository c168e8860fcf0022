/*
 * Lists an event's attachment rows as JSON and saves one attachment to disk. A download reads the
 * stored address, checks the target path, loads the account's credentials and picks a route from
 * the address and the server's base. The route decides whether the bytes are decoded from the
 * address itself, requested with credentials, requested through a separate client without them, or
 * refused. The branches share one result type whose error is text starting with a message key, and
 * that key later decides which kind of error the caller sees.
 */
#include "commands/calendar/attachment_download.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "caldav/client/credentials.h"
#include "caldav/client/request_frame.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/ical/attachment_forms.h"
#include "calendar/sync/pass.h"
#include "commands/mail/compose_grants.h"
#include "db/encryption.h"
#include "db/sqlite.h"
#include "error/failure_kind.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "photo_cache/ssrf.h"
#include "platform/url/url.h"
#include "rt/blocking.h"
#include "user_files/user_file.h"
#include "subscription/address_guard.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kDownloadLog = "brimlet_desktop_lib::commands::calendar::attachments";
namespace fs = std::filesystem;
using FetchResult = std::expected<std::string, std::string>;
// Both readers take columns by position, so the order here is part of the contract:
// attachment_row_json expects id at 0 through etag at 7, and the download takes the address from
// 6.
constexpr const char* kAttachmentColumns = "SELECT id, event_id, managed_id, filename, size, fmttype, url, etag FROM event_attachments";

// A NULL column becomes a JSON null rather than a missing key, so each row carries the same eight
// keys in the same order.
nlohmann::ordered_json attachment_row_json(const db::Statement& stmt) {
  nlohmann::ordered_json row;
  row["id"] = stmt.column_text(0);
  row["event_id"] = stmt.column_text(1);
  const auto text_or_null = [&](int column) -> nlohmann::ordered_json {
    auto value = stmt.column_optional_text(column);
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  row["managed_id"] = text_or_null(2);
  row["filename"] = text_or_null(3);
  auto size = stmt.column_optional_int(4);
  row["size"] = size ? nlohmann::ordered_json(*size) : nlohmann::ordered_json(nullptr);
  row["fmttype"] = text_or_null(5);
  row["url"] = text_or_null(6);
  row["etag"] = text_or_null(7);
  return row;
}

// The connection for hosts other than the account's server: no redirects, no credentials, and connected only to
// the addresses a lookup gave that the untrusted-address rule accepts, so a name cannot answer differently between
// the check and the connect.
std::shared_ptr<platform::http::HttpTransport> pinned_external_client() {
  // Built once, on the first call, and shared afterwards. If creation fails, the null pointer is
  // what stays stored, so callers must test the result.
  static const auto client = [] {
    using namespace std::chrono_literals;
    auto settings = platform::http::settings_from_environment(10s, 120s);
    settings.http1_only = true;
    // With redirects off, a 302 comes back as it is and fails the caller's 200 to 299 test, so a
    // checked host cannot pass the request on to an unchecked one.
    settings.follow_redirects = false;
    settings.max_redirects = 0;
    // A proxy would look up the host name itself, which would bypass the resolver set below.
    settings.use_proxy = false;
    settings.resolver = std::make_shared<photo_cache::ssrf::UntrustedHostResolver>();
    auto made = platform::http::HttpTransport::create(std::move(settings));
    return made ? *made : std::shared_ptr<platform::http::HttpTransport>();
  }();
  return client;
}

// The response is taken by value so that it lives in the coroutine frame while the body is read.
// The label is only a view; the callers here pass string literals, which outlive the wait.
asio::awaitable<FetchResult> read_capped(platform::http::Response answer, std::string_view what) {
  auto body = co_await answer.read_all(kEventAttachmentCap);
  if (!body) co_return std::unexpected("error.network.request_failed: " + std::string(what) + " body read " + body.error().text);
  co_return std::move(*body);
}

asio::awaitable<FetchResult> get_attachment(const caldav::client::DavCredentials& creds, std::string url) {
  logging::debug(kDownloadLog, "[DAV get_attachment] url={}", logging::redact::redact_url(url));
  auto connection = brimlet::calendar::sync::current_transport()->requests;
  // The builder owns copies of the address and credentials and makes a fresh request at each call,
  // which lets the retry helper send more than once.
  caldav::client::BuildRequest build = [url, creds] {
    platform::http::Request request;
    request.url = url;
    return caldav::client::apply_auth(std::move(request), creds.email, creds.auth);
  };
  auto answer = co_await caldav::client::retry_with_backoff(*connection, std::move(build));
  if (!answer) co_return std::unexpected("error.network.request_failed: " + answer.error());
  if (answer->status() < 200 || answer->status() > 299)
    co_return std::unexpected("error.network.request_failed: GET attachment HTTP " + std::to_string(answer->status()) +
                              " url=" + logging::redact::redact_url(url));
  auto body = co_await read_capped(std::move(*answer), "attachment");
  co_return body;
}

asio::awaitable<FetchResult> get_attachment_external(std::string url) {
  auto parsed = platform::url::parse(url);
  if (!parsed)
    co_return std::unexpected("error.calendar.attachment_url_invalid: unparsable url=" + logging::redact::redact_url(url));
  // Plain http stops here, before the host name is looked up.
  if (parsed->scheme != "https")
    co_return std::unexpected("error.calendar.attachment_host_blocked: scheme=" + parsed->scheme + " (https 만 허용)");
  auto checked = co_await photo_cache::ssrf::check_dns(*parsed, &subscription::ics_fetcher::is_blocked_for_untrusted_url_ip);
  if (!checked)
    co_return std::unexpected("error.calendar.attachment_host_blocked: host=" + parsed->host + " reject=" +
                              std::string(photo_cache::ssrf::reject_name(checked.error())));
  logging::debug(kDownloadLog, "[DAV get_attachment_external] 자격증명 미첨부 요청 host={}", parsed->host);
  auto client = pinned_external_client();
  if (!client) co_return std::unexpected(std::string("error.network.request_failed: external attachment client unavailable"));
  platform::http::Request request;
  // The request uses the parsed form, so the address that is sent is the one whose scheme and host
  // were checked.
  request.url = parsed->href();
  auto answer = co_await client->send(std::move(request));
  if (!answer) co_return std::unexpected("error.network.request_failed: external attachment " + answer.error().text);
  if (answer->status() < 200 || answer->status() > 299)
    co_return std::unexpected("error.network.request_failed: GET external attachment HTTP " +
                              std::to_string(answer->status()) + " host=" + parsed->host);
  auto body = co_await read_capped(std::move(*answer), "external attachment");
  co_return body;
}

// Failures carry the attachment_url_invalid key, so the caller reports bad base64 as invalid input
// and not as a network error.
FetchResult inline_bytes(std::string_view url) {
  const auto inline_form = caldav::ical::inline_attachment_of(url);
  if (!inline_form) return std::unexpected(std::string("error.calendar.attachment_url_invalid: not inline bytes"));
  auto bytes = db::encryption::decode_base64_strict(inline_form->base64);
  if (!bytes) return std::unexpected("error.calendar.attachment_url_invalid: inline bytes " + bytes.error());
  return std::move(*bytes);
}

}  // namespace

// The order of the tests matters: the final line resolves whatever is left against the base and
// grants credentials, so inline data and refused text must be gone by then.
DownloadRoute choose_download_route(std::string_view url, std::string_view base_url) {
  if (caldav::ical::inline_attachment_of(url)) return {false, std::string(url), DownloadRoute::Source::inline_bytes};
  if (!caldav::ical::is_attachment_link(url)) return {false, std::string(url), DownloadRoute::Source::refused};
  if (caldav::client::is_absolute_http(url)) {
    const auto origin = caldav::client::scheme_host(url);
    const auto base = caldav::client::scheme_host(base_url);
    // Both origins must be readable and equal. If either address yields none, the result is false
    // and the request goes out without credentials.
    const bool same = origin && base && caldav::client::origin_equal(*origin, *base);
    return {same, std::string(url)};
  }
  return {true, caldav::client::resolve_full_url(base_url, url)};
}

// An event without attachments gives an empty array, not an error. Rows with the same created_at
// are ordered by filename.
asio::awaitable<Checked<nlohmann::ordered_json>> get_event_attachments(db::pool::PoolHandle pool, std::string event_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
  auto stmt = conn->get().prepare(std::string(kAttachmentColumns) + " WHERE event_id = ? ORDER BY created_at, filename");
  if (!stmt) co_return std::unexpected(keyed_internal(stmt.error().text()));
  stmt->bind_all(event_id);
  auto out = nlohmann::ordered_json::array();
  while (true) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(keyed_internal(row.error().text()));
    if (!*row) break;
    out.push_back(attachment_row_json(*stmt));
  }
  co_return out;
}

asio::awaitable<Checked<void>> download_event_attachment(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string attachment_id, std::string target_path) {
  logging::debug(kDownloadLog, "[IPC download_event_attachment] account_id={} attachment_id={} target_path={}",
                 account_id, attachment_id, target_path);
  // The address is copied out so that the block can end and give up the statement and connection
  // before the slow network work below.
  std::optional<std::string> url;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(keyed_internal(conn.error().text()));
    auto stmt = conn->get().prepare(std::string(kAttachmentColumns) + " WHERE id = ?");
    if (!stmt) co_return std::unexpected(keyed_internal(stmt.error().text()));
    stmt->bind_all(attachment_id);
    auto row = stmt->step();
    if (!row) co_return std::unexpected(keyed_internal(row.error().text()));
    if (!*row)
      co_return std::unexpected(
          IpcError::validation_with_detail("error.calendar.attachment_not_found", "attachment_id=" + attachment_id));
    url = stmt->column_optional_text(6);
  }
  if (!url || url->empty())
    co_return std::unexpected(IpcError::validation_with_detail("error.calendar.attachment_url_missing",
                                                               "attachment_id=" + attachment_id + " 의 url 이 없음"));
  // The page may name any path: only one the user picked in a save panel is written, and that is known before any
  // request goes out.
  const fs::path target(target_path);
  // System calls end a path at the first NUL, so a name holding one could be granted as one path
  // and opened as another.
  if (target_path.find('\0') != std::string::npos || !mail::is_save_path_granted(target))
    co_return std::unexpected(IpcError::validation_with_detail("error.calendar.attachment_write_failed",
                                                               "target_path=" + target_path + " err=not a chosen save path"));

  // Credentials are loaded before the route is known because the choice needs their base_url. An
  // account whose credentials cannot be loaded therefore fails here even for inline bytes.
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_internal(creds.error()));
  const auto route = choose_download_route(*url, creds->base_url);
  FetchResult body;
  if (route.source == DownloadRoute::Source::refused) {
    body = std::unexpected("error.calendar.attachment_url_invalid: not an http(s) address url=" +
                           logging::redact::redact_url(route.url));
  } else if (route.source == DownloadRoute::Source::inline_bytes) {
    body = inline_bytes(route.url);
  } else if (route.credentialed) {
    body = co_await get_attachment(*creds, route.url);
  } else {
    logging::info(kDownloadLog, "[attachment] cross-origin 첨부 — 자격증명 미첨부로 다운로드 attachment_id={} url={}",
                  attachment_id, logging::redact::redact_url(route.url));
    body = co_await get_attachment_external(route.url);
  }
  if (!body) {
    // An address the event names that this program will not fetch is refused as input; a server that could not be
    // reached or refused is the network's answer.
    const std::string& text = body.error();
    // The text reads as key, colon, detail. A blocked scheme or host thus becomes a validation
    // error, while an HTTP 404 starts with error.network.request_failed and falls through to the
    // general mapping.
    if (text.starts_with("error.calendar.attachment_host_blocked") ||
        text.starts_with("error.calendar.attachment_url_invalid")) {
      auto keyed = error::split_keyed_message(text);
      co_return std::unexpected(IpcError::validation_with_detail(std::move(keyed.key), keyed.detail.value_or("")));
    }
    co_return std::unexpected(error::from_keyed_failure(text));
  }

  auto work = [target, bytes = std::move(*body)] { return user_files::write_user_file(target, bytes); };
  auto written = co_await rt::spawn_blocking(std::move(work));
  if (!written)
    co_return std::unexpected(IpcError::validation_with_detail(
        "error.calendar.attachment_write_failed", "target_path=" + target_path + " err=" + written.error().text));
  // Reached only after a successful write, so a failed download or write leaves the grant
  // unconsumed here for another try.
  mail::consume_save_grant(target);
  co_return Checked<void>{};
}

}  // namespace brimlet::commands::calendar
