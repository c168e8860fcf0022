/*
 * Collects the share notifications of an account from its CalDAV server. It checks the capability,
 * loads the credentials, finds the user's principal, derives the notification collection from it
 * and parses what is listed there. A failure up to the listing ends the call with an error, while
 * a single bad item is only skipped. Fetching also changes the server, since invitations whose
 * access was revoked are deleted on the way. For replies the folder type comes from the local
 * calendars table.
 */
#include "calendar/invitations/notification_fetch.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "caldav/client/dav_clients.h"
#include "caldav/client/urls.h"
#include "caldav/share_notifications.h"
#include "calendar/invitations/share_guards.h"
#include "calendar/sync/capability.h"
#include "calendar/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::invitations {
namespace {

constexpr std::string_view kFetchLog = "brimlet_desktop_lib::calendar::invitations::notifications";
namespace ci = caldav::invitations;

// A plain path is appended to the base, with exactly one slash between them: a base ending in
// "/dav/" and the path "/notes/" give "/dav/notes/". Slashes at the end of the path are kept.
std::string collection_url_of(std::string_view base_url, std::string path) {
  if (path.starts_with("http://") || path.starts_with("https://")) {
    // The collection is fetched with the account's credentials: another origin is moved onto the account's own.
    return caldav::client::resolve_full_url(base_url, path);
  }
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string_view tail = path;
  while (tail.starts_with('/')) tail.remove_prefix(1);
  return std::string(base_url) + "/" + std::string(tail);
}

}  // namespace

// Turns empty text into an absent value, which makes to_json leave the key out.
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

asio::awaitable<FolderType> resolve_reply_folder_type(db::pool::PoolHandle pool, std::string account_id,
                                                      std::string host_url) {
  // Needed because every string ends with the empty string, so the first calendar read would match
  // below.
  if (host_url.empty()) co_return FolderType::Todo;
  auto conn = co_await pool->acquire();
  if (!conn) {
    logging::warn(kFetchLog, "[calendar-share-notifications] resolve_reply_folder_type query 실패: {} — todo 로 대체",
                  conn.error().text());
    co_return FolderType::Todo;
  }
  auto stmt = conn->get().prepare("SELECT url, calendar_type FROM calendars WHERE account_id = ?");
  if (!stmt) {
    logging::warn(kFetchLog, "[calendar-share-notifications] resolve_reply_folder_type query 실패: {} — todo 로 대체",
                  stmt.error().text());
    co_return FolderType::Todo;
  }
  stmt->bind_all(account_id);
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      logging::warn(kFetchLog, "[calendar-share-notifications] resolve_reply_folder_type query 실패: {} — todo 로 대체",
                    row.error().text());
      co_return FolderType::Todo;
    }
    if (!*row) break;
    const std::string url = stmt->column_text(0);
    // Matches by suffix, so a host URL given as a bare path finds the full URL in the table. The
    // comparison is exact: a stored URL ending in "/work/" matches "/work/" but not "/work".
    if (!url.ends_with(host_url)) continue;
    const auto type = stmt->column_optional_text(1);
    // For a matching row, a null or unknown type means Calendar, the opposite of the fallback used
    // when no row matches.
    co_return type && *type == "todo" ? FolderType::Todo : FolderType::Calendar;
  }
  co_return FolderType::Todo;
}

asio::awaitable<std::expected<std::vector<CalendarShareNotification>, error::IpcError>> fetch_share_notifications(
    db::pool::PoolHandle pool, std::string account_id, std::shared_ptr<const caldav::client::DavConnection> connection) {
  using Listed = std::vector<CalendarShareNotification>;
  const bool caldav = co_await sync::has_caldav_capability(pool, account_id, "calendar-share");
  // An account without the capability gets an empty list, not an error, and its server is not
  // contacted for the steps below.
  if (!caldav) co_return Listed{};
  auto credentials = co_await load_account_credentials(pool, account_id);
  if (!credentials) co_return std::unexpected(std::move(credentials.error()));
  auto transport = sync::current_transport();
  // The caller's connection serves the listing and the deletes; discovery goes through the current
  // transport in either case.
  if (!connection) connection = transport->requests;
  auto client = co_await caldav::client::DavCalDavClient::connect(credentials->base_url, credentials->email,
                                                                  credentials->auth, transport);
  if (!client) co_return std::unexpected(error::IpcError::network(std::move(client.error().text)));
  auto principal = co_await client->find_current_user_principal();
  if (!principal) {
    // The text of a timeout is passed on unchanged, while other failures get the request_failed
    // prefix.
    if (principal.error().timed_out)
      co_return std::unexpected(error::IpcError::network(std::move(principal.error().text)));
    co_return std::unexpected(error::IpcError::network("error.network.request_failed: " + principal.error().text));
  }
  // The request itself succeeded here, but the answer named no principal, so this is reported as a
  // parse failure.
  if (!*principal)
    co_return std::unexpected(error::IpcError::network("error.network.response_parse_failed: principal URL not found"));
  auto path = ci::notifications_path_of(**principal);
  if (!path) {
    logging::warn(kFetchLog,
                  "[calendar-share-notifications] discovery failed: principal_url={} has no 'principals' segment and no "
                  "CS:notification-URL property",
                  **principal);
    co_return std::unexpected(
        ci::CalendarShareNotificationError{ci::CalendarShareNotificationError::Kind::DiscoveryFailed,
                                           "principal_url=" + **principal}
            .to_ipc());
  }
  const std::string collection = collection_url_of(credentials->base_url, *path);
  logging::debug(kFetchLog, "[calendar-share-notifications] account={} notifications_url={}", account_id, collection);

  auto items = co_await ci::list_notifications(collection, credentials->email, credentials->auth, connection);
  if (!items) co_return std::unexpected(std::move(items.error()).to_ipc());
  Listed out;
  std::size_t auto_cleaned = 0, skipped_empty_comps = 0, unknown = 0;
  for (auto& [url, body] : *items) {
    auto parsed = ci::parse_notification(body);
    // One unreadable notification must not hide the others, so it is logged and passed over. It is
    // not part of the counts logged at the end.
    if (!parsed) {
      logging::warn(kFetchLog, "[calendar-share-notifications] parse 실패: {} {} — skip", url, parsed.error().display());
      continue;
    }
    if (std::holds_alternative<ci::UnknownShape>(*parsed)) {
      logging::debug(kFetchLog, "[calendar-share-notifications] unknown notification shape, skip: {}", url);
      ++unknown;
      continue;
    }
    if (const auto* reply = std::get_if<ci::ReplyData>(&*parsed)) {
      CalendarShareNotification record;
      record.is_reply = true;
      record.noti_url = url;
      record.host_url = non_empty(reply->host_url);
      record.summary = non_empty(reply->summary);
      record.reply_url = non_empty(reply->reply_href);
      // One table lookup per reply, made with the raw host URL, as the function deals with an
      // empty one itself.
      auto folder = co_await resolve_reply_folder_type(pool, account_id, reply->host_url);
      record.folder_type = folder;
      record.accept = reply->accepted;
      out.push_back(std::move(record));
      continue;
    }
    // Unknown shapes and replies have already left the loop round, which is what makes this
    // std::get valid; on another alternative it would throw.
    const auto& invite = std::get<ci::InviteData>(*parsed);
    // Tested before the component, so a revoked invitation is removed even if it names no
    // component. A failed delete is only logged, and the item stays out of the result either way.
    if (invite.no_access) {
      logging::info(kFetchLog, "[calendar-share-notifications] access revoked, auto-cleaned: {}", url);
      auto deleted = co_await ci::delete_notification(url, credentials->email, credentials->auth, connection);
      if (!deleted)
        logging::warn(kFetchLog, "[calendar-share-notifications] auto-clean DELETE 실패: {} {}", url,
                      deleted.error().display());
      ++auto_cleaned;
      continue;
    }
    if (invite.component == ci::ComponentKind::None) {
      logging::debug(kFetchLog, "[calendar-share-notifications] supported-calendar-component-set 비어 있음: {} skip", url);
      ++skipped_empty_comps;
      continue;
    }
    CalendarShareNotification record;
    record.noti_url = url;
    record.folder_type = invite.component == ci::ComponentKind::Event ? FolderType::Calendar : FolderType::Todo;
    record.uid = non_empty(invite.uid);
    record.href = non_empty(invite.href);
    record.host_url = non_empty(invite.host_url);
    record.organizer = non_empty(invite.organizer_cn);
    record.summary = non_empty(invite.summary);
    out.push_back(std::move(record));
  }
  // Sorting by URL makes the result independent of the order in which the server lists the items.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.noti_url < b.noti_url; });
  // Logs at info level only when there is something to tell, so that repeated empty fetches stay
  // at debug level.
  if (!out.empty() || auto_cleaned > 0 || skipped_empty_comps > 0 || unknown > 0) {
    logging::info(kFetchLog,
                  "[calendar-share-notifications] fetched: account={}, count={}, auto_cleaned={}, skipped_empty_comps={}, "
                  "unknown={}",
                  account_id, out.size(), auto_cleaned, skipped_empty_comps, unknown);
  } else {
    logging::debug(kFetchLog, "[calendar-share-notifications] fetched: account={}, count=0, skipped_empty_comps={}",
                   account_id, skipped_empty_comps);
  }
  co_return out;
}

// The first three keys are present in every object, the others only when they have a value.
nlohmann::ordered_json to_json(const CalendarShareNotification& n) {
  nlohmann::ordered_json out;
  out["isReply"] = n.is_reply;
  out["notiUrl"] = n.noti_url;
  out["folderType"] = n.folder_type == FolderType::Todo ? "todo" : "calendar";
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
  };
  put("uid", n.uid);
  put("href", n.href);
  put("hostUrl", n.host_url);
  put("organizer", n.organizer);
  put("summary", n.summary);
  put("replyUrl", n.reply_url);
  // Tests for presence, not for the value: a declined reply writes "accept": false, while an
  // invitation has no such key.
  if (n.accept) out["accept"] = *n.accept;
  return out;
}

}  // namespace brimlet::calendar::invitations
