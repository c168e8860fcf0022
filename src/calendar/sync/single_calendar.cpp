/*
 * Pulls one stored calendar on demand: it loads the row, works out which item kinds are on,
 * connects with the account's credentials and asks the server to describe the collection. That
 * description, from a single PROPFIND or failing that from discovery, goes to the collection pull
 * together with the account's cancel token and the kind flags. Occurrences are expanded after the
 * pull, even after one that failed for a reason other than cancelling, and conflicts are reported
 * last. Errors come back to the caller as text.
 */
#include "calendar/sync/single_calendar.h"

#include "caldav/client/multistatus.h"
#include "caldav/client/urls.h"
#include "calendar/coverage.h"
#include "calendar/exceptions.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/targets.h"
#include "calendar/sync/unreadable_report.h"
#include "logging/log.h"
#include "sync/locks.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kSingleLog = "brimlet_desktop_lib::calendar::sync";

// Quotes a name for the log, with a backslash before each quote or backslash in it: a"b is logged
// as "a\"b", so the end of the name stays visible.
std::string quoted_name(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Builds from one PROPFIND answer the description discovery would otherwise give. `href` serves
// just for the fallback name; c.href keeps the stored URL, so the pull goes on under the URL the
// calendar's row holds.
caldav::client::DavCollection collection_from(const std::string& stored_url, const std::string& href,
                                              const caldav::client::CalendarProperties& p) {
  caldav::client::DavCollection c;
  c.href = stored_url;
  c.name = p.displayname ? *p.displayname : caldav::client::extract_name_from_href(href);
  c.displayname = p.displayname;
  c.color = p.color;
  c.etag = p.ctag;
  c.calendar_type = p.calendar_type;
  c.props_known = true;
  // Each type is tested on its own, as one collection can carry several of them and so set both
  // flags. The owner mark is accepted in two spellings.
  for (const auto& type : p.resourcetype) {
    if (type == "shared") c.shared = true;
    if (type == "shared-owner" || type == "sharedOwner") c.shared_owner = true;
  }
  if (p.owner) c.owner_email = caldav::client::parse_owner_email(*p.owner);
  c.read_only = caldav::client::read_only_from_privileges(p.privileges);
  return c;
}

}  // namespace

asio::awaitable<std::expected<collection_pull::PullCounts, std::string>> sync_single_calendar(
    db::pool::PoolHandle pool, std::string calendar_id, std::optional<platform::AppHandle> app) {
  auto calendar = co_await storage::get_calendar(pool, calendar_id);
  if (!calendar) co_return std::unexpected(calendar.error());
  const auto account_id = calendar->account_id;
  auto cancel = brimlet::sync::locks::account_cancel_token(account_id);
  auto scope = co_await SyncScope::for_account(pool, account_id);
  // With both kinds off there is nothing to pull: zero counts are returned as a success, before
  // credentials are read or a connection is made.
  if (!scope.events && !scope.todos) {
    logging::debug(kSingleLog, "[Calendar Sync Single] account={} calendar_id={} 생략 (calendar/todo 토글 모두 off)",
                   account_id, calendar_id);
    co_return collection_pull::PullCounts{0, 0};
  }
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(creds.error());
  logging::info(kSingleLog, "[Calendar Sync Single] 시작: account_id={}, calendar_id={}, name={}", account_id, calendar_id,
                quoted_name(calendar->name));
  auto connected = co_await caldav::client::DavCalDavClient::connect(creds->base_url, creds->email, creds->auth,
                                                                      current_transport());
  if (!connected)
    co_return std::unexpected("error.network.caldav_connect_failed: " + connected.error().text + " (" + creds->base_url + ")");
  auto client = std::move(*connected);

  const auto full_url = caldav::client::resolve_full_url(creds->base_url, calendar->url);
  const auto transport = current_transport();
  // Depth 0 asks about the collection itself and not its members, so the first response is the one
  // used. An answer without responses leaves `collection` empty just as a failed request does, and
  // discovery takes over.
  auto answer = co_await caldav::client::propfind_collection_props(*transport->requests, full_url, creds->email,
                                                                   creds->auth, "0",
                                                                   caldav::client::calendar_properties_body());
  std::optional<caldav::client::DavCollection> collection;
  if (answer) {
    auto responses = caldav::client::parse_all_responses(*answer);
    if (!responses.empty())
      collection = collection_from(calendar->url, responses.front().first, responses.front().second);
  }
  if (!collection) {
    logging::info(kSingleLog, "[Calendar Sync Single] 단일 PROPFIND 실패 — discover fallback: {}", calendar->url);
    auto listed = co_await client.discover_calendars();
    if (!listed) {
      // A 401 alone is worth a second try with renewed credentials; a different error ends the
      // sync here.
      if (listed.error().status != 401) co_return std::unexpected(std::move(listed.error().text));
      logging::warn(kSingleLog, "[Calendar Sync Single] 디스커버리 401 — 토큰 갱신 후 1회 재시도: account={} err={}",
                    account_id, listed.error());
      auto fresh = co_await refresh_caldav_client(pool, account_id, creds->auth);
      // When the refresh fails too, the caller gets the text of the 401 that led to it, not that
      // of the refresh.
      if (!fresh) co_return std::unexpected(std::move(listed.error().text));
      // The renewed client replaces the first one for good, since the pull below has to use it as
      // well.
      client = std::move(*fresh);
      auto again = co_await client.discover_calendars();
      if (!again) co_return std::unexpected(std::move(again.error().text));
      listed = std::move(again);
    }
    for (const auto& c : *listed) {
      // A listed href may be a bare path, so it is resolved against the base URL before the two
      // are compared as collections.
      if (targets::url_collection_equal(caldav::client::resolve_full_url(creds->base_url, c.href), calendar->url)) {
        collection = c;
        break;
      }
    }
    if (!collection)
      co_return std::unexpected("error.calendar.not_found_on_server: calendar_id=" + calendar_id + " url=" +
                                calendar->url);
  }
  const collection_pull::ScopeFlags flags{scope.events, scope.todos};
  auto pulled = co_await collection_pull::sync_one_collection(pool, client, *collection, account_id, creds->base_url,
                                                              cancel, flags);
  // Cancelling is recognised by its marker in the error text and returns before the expansion.
  // Other failures wait until the expansion has run.
  if (!pulled && pulled.error().text.find("sync.cancelled:") != std::string::npos)
    co_return std::unexpected(std::move(pulled.error().text));
  // A refused REPORT of one kind still leaves the other kind's rows written: their occurrences are expanded first.
  auto expanded = co_await coverage::expand_all_with_coverage(pool, account_id);
  if (!expanded) logging::warn(kSingleLog, "[Calendar Sync Single] 인스턴스 확장 실패: {}", expanded.error());
  if (!pulled) co_return std::unexpected(std::move(pulled.error().text));
  if (app) report_read_conflicts(*app, pulled->conflicts);
  // A member it could not read is left to the next pass, which reads it again and tells the page.
  logging::info(kSingleLog, "[Calendar Sync Single] 완료: calendar_id={}, 이벤트={}, 할일={} 읽지 못한 리소스={}", calendar_id,
                pulled->counts.first, pulled->counts.second, pulled->unreadable.size());
  co_return pulled->counts;
}

}  // namespace brimlet::calendar::sync
