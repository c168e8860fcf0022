/*
 * Answers an invitation on the server when only its UID is known. Gmail accounts are handed to the
 * Google path at once; the others go through a CalDAV search below the home set,
 * choose_uid_resource to pick one copy, answer_server_copy to write the answer into it and
 * put_answer to store it. The ETag from the search, when there is one, goes along with the PUT,
 * and a 412 leads to one more attempt on a newly fetched copy. Once the PUT has succeeded the
 * account is synchronised, and nothing after that point turns the result into an error.
 */
#include "commands/calendar/answer_by_uid.h"

#include <fmt/format.h>

#include "account/manager.h"
#include "account/sync_profile.h"
#include "ascii/ascii.h"
#include "caldav/client/credentials.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/ical/event_reader.h"
#include "calendar/google_rsvp/by_ical_uid.h"
#include "calendar/storage/folders.h"
#include "calendar/sync/pass.h"
#include "commands/calendar/event_checks.h"
#include "commands/calendar/event_rows.h"
#include "commands/calendar/gmail_answer.h"
#include "commands/calendar/reply_put.h"
#include "logging/log.h"
#include "rt/timeout.h"
#include "sync/locks.h"

namespace brimlet::commands::calendar {
namespace {

constexpr std::string_view kByUidLog = "brimlet_desktop_lib::commands::calendar::answer_by_uid";
constexpr const char* kByUidIcsType = "text/calendar; charset=utf-8";
using Done = std::expected<void, error::IpcError>;

// The first event without a recurrence id decides; overrides ahead of it are skipped, and a
// resource holding nothing but overrides does not match. For the uid abc-1 a master ABC-1 matches
// and abc-12 does not.
bool master_uid_is(const caldav::client::DavResource& r, std::string_view uid) {
  if (!r.data) return false;
  for (const auto& e : caldav::ical::parse_calendar_resource(*r.data))
    if (!e.recurrence_id) return ascii::ieq(e.uid, uid);
  return false;
}

// The flag picks the kind of error, and the split decides whether it carries a detail.
error::IpcError keyed_code(std::string text, bool validation) {
  auto keyed = error::split_keyed_message(std::move(text));
  if (validation) {
    if (keyed.detail) return error::IpcError::validation_with_detail(std::move(keyed.key), std::move(*keyed.detail));
    return error::IpcError::validation(std::move(keyed.key));
  }
  if (keyed.detail) return error::IpcError::internal_with_detail(std::move(keyed.key), std::move(*keyed.detail));
  return error::IpcError::internal(std::move(keyed.key));
}

// PUT under the search's ETag; after a 412 the answer goes onto the server's current copy, once.
asio::awaitable<caldav::client::EtagResult> put_answer(const caldav::client::SimpleWebDav& dav, std::string url,
                                                       std::string body, std::optional<std::string> etag,
                                                       std::string own, ReplyAnswer answer,
                                                       std::optional<std::string> comment, std::string uid) {
  caldav::client::EtagResult put;
  if (etag) {
    auto updated = co_await dav.put_update(url, body, kByUidIcsType, *etag);
    put = std::move(updated);
  } else {
    auto created = co_await dav.put_create_strict(url, body, kByUidIcsType);
    put = std::move(created);
  }
  // Only a 412 goes further; success and any other error are final.
  if (put || put.error().status != 412) co_return put;
  logging::warn(kByUidLog, "[respond_partstat_by_uid_remote] 412: uid={} url={}", uid, url);
  auto current = co_await dav.get_with_etag(url);
  if (!current || current->status < 200 || current->status > 299) {
    logging::warn(kByUidLog, "[respond_partstat_by_uid_remote] 412 후 GET 실패 — 재시도 생략: uid={}", uid);
    // The first 412 is returned and not the failure of this GET, so the caller reports why the
    // answer was not stored.
    co_return put;
  }
  // The answer is applied afresh to what the server holds now. Sending the first body again would
  // overwrite the change that led to the 412.
  auto fresh = answer_server_copy(current->body, own, answer, comment, std::nullopt, std::nullopt);
  if (!fresh) {
    logging::warn(kByUidLog, "[respond_partstat_by_uid_remote] 412 후 서버 사본에 응답 적용 실패: uid={} err={}", uid,
                  fresh.error());
    co_return put;
  }
  if (current->etag) {
    auto retried = co_await dav.put_update(url, *fresh, kByUidIcsType, *current->etag);
    co_return retried;
  }
  auto strict = co_await dav.put_create_strict(url, *fresh, kByUidIcsType);
  co_return strict;
}

}  // namespace

std::optional<caldav::client::DavResource> choose_uid_resource(const std::vector<caldav::client::DavResource>& found,
                                                               std::string_view uid, std::string_view base_url,
                                                               const std::vector<LocalCalendarUrl>& local_calendars) {
  // The pointers refer into found, which has to stay unchanged during the call; the chosen
  // resource is copied out on return.
  std::vector<const caldav::client::DavResource*> matching;
  for (const auto& r : found)
    if (master_uid_is(r, uid)) matching.push_back(&r);
  // The first round accepts synced calendars only, the second any stored one. With a copy in an
  // unsynced calendar listed first and one in a synced calendar second, the first round passes
  // over the former and returns the latter.
  for (const bool synced_only : {true, false}) {
    for (const auto* r : matching) {
      const std::string full = caldav::client::resolve_full_url(base_url, r->href);
      // An empty calendar URL is skipped, as every text starts with the empty prefix and it would
      // claim any resource.
      for (const auto& calendar : local_calendars)
        if ((calendar.synced || !synced_only) && !calendar.url.empty() && full.starts_with(calendar.url)) return *r;
    }
  }
  if (!matching.empty()) return *matching.front();
  return std::nullopt;
}

asio::awaitable<Done> respond_partstat_by_uid_remote(db::pool::PoolHandle pool, OptApp app, std::string account_id,
                                                     std::string uid, caldav::ical::PartstatValue partstat,
                                                     std::optional<std::string> comment) {
  logging::info(kByUidLog, "[respond_partstat_by_uid_remote] account_id={} uid={} partstat={}", account_id, uid,
                partstat_text(partstat));
  const bool gmail = co_await account::manager::is_gmail_account(pool, account_id);
  if (gmail) {
    namespace google_rsvp = ::brimlet::calendar::google_rsvp;
    auto answered = co_await google_rsvp::respond_by_ical_uid(
        pool, google_rsvp::ClientSource{pool, account_id, app}, gmail_rsvp_callbacks(pool, app, account_id), account_id,
        uid, std::nullopt, partstat, std::move(comment), google_rsvp::FollowUp{});
    co_return answered;
  }
  auto writable = co_await ensure_calendar_writable(pool, account_id);
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  auto account = co_await account::manager::get_account(pool, account_id);
  if (!account) co_return std::unexpected(std::move(account.error()));
  const std::string own = account->email;
  auto creds = co_await caldav::client::get_dav_credentials_for(pool, account_id, caldav::client::DavKind::CalDav);
  if (!creds) co_return std::unexpected(keyed_code(std::move(creds.error()), false));
  // The same transport serves the connection, the search, the PUT and the clock of the timeout
  // below.
  auto transport = brimlet::calendar::sync::current_transport();
  auto client = co_await caldav::client::DavCalDavClient::connect(creds->base_url, creds->email, creds->auth, transport);
  if (!client) co_return std::unexpected(error::IpcError::network(std::move(client.error().text)));
  auto home = co_await client->find_home_set();
  if (!home) co_return std::unexpected(error::IpcError::network(std::move(home.error().text)));
  const std::string home_url = caldav::client::resolve_full_url(creds->base_url, *home);
  auto found = co_await caldav::client::send_report_and_parse(*transport->requests, creds->email, creds->auth, home_url,
                                                              uid_query_body(uid), "calendar-data", "infinity");
  if (!found) {
    logging::warn(kByUidLog, "[DAV find_event_resources_by_uid] uid={} home={} err={}", uid, home_url, found.error());
    co_return std::unexpected(error::IpcError::network(std::move(found.error().text)));
  }
  logging::info(kByUidLog, "[DAV find_event_resources_by_uid] uid={} count={}", uid, found->size());
  auto calendars = co_await brimlet::calendar::storage::list_calendars(pool, account_id);
  if (!calendars) co_return std::unexpected(keyed_code(std::move(calendars.error()), false));
  std::vector<LocalCalendarUrl> locals;
  // Resolved against the same base as the hrefs in choose_uid_resource, since the two are compared
  // as text prefixes.
  for (const auto& c : *calendars) locals.push_back({caldav::client::resolve_full_url(creds->base_url, c.url), c.is_sync});
  auto chosen = choose_uid_resource(*found, uid, creds->base_url, locals);
  // Reached both when the search found nothing and when no hit has a master with this UID; the
  // logged count tells the two apart.
  if (!chosen) {
    logging::warn(kByUidLog, "[respond_partstat_by_uid_remote] 서버에도 일치 리소스 없음: uid={} found={}", uid,
                  found->size());
    co_return std::unexpected(error::IpcError::invite_event_not_found("uid=" + uid + " (서버에도 없음)"));
  }
  logging::info(kByUidLog, "[respond_partstat_by_uid_remote] 선택: href={} etag={}", chosen->href,
                chosen->etag.value_or("None"));
  const ReplyAnswer answer{partstat, std::nullopt};
  // The data is present here: master_uid_is turns down a resource without it, so such a one cannot
  // have been chosen.
  auto body = answer_server_copy(*chosen->data, own, answer, comment, std::nullopt, std::nullopt);
  if (!body) {
    // A user missing from the attendees gets a validation error under its own key; other failures
    // share the key of a failed send.
    if (body.error().starts_with("error.calendar.self_not_in_attendees"))
      co_return std::unexpected(keyed_code(std::move(body.error()), true));
    co_return std::unexpected(error::IpcError::internal_with_detail("error.calendar.rsvp_send_failed", body.error()));
  }
  const std::string url = caldav::client::resolve_full_url(creds->base_url, chosen->href);
  caldav::client::SimpleWebDav dav(creds->email, creds->auth, transport->requests);
  // The 20 seconds cover the whole of put_answer, so after a 412 the GET and the second PUT share
  // what is left of them. dav is passed by reference and has to stay in this frame until the await
  // ends.
  auto timed = co_await rt::with_timeout(put_answer(dav, url, std::move(*body), chosen->etag, own, answer, comment, uid),
                                         std::chrono::seconds(20), transport->time());
  // Two layers can fail: the outer result is the time limit, the inner one the PUT. Both end in
  // the same network error, with their text as its detail.
  std::optional<std::string> failure;
  if (!timed) {
    failure = "RSVP REPLY PUT 타임아웃(서버 검색 경로) — 20초 내 응답 없음";
  } else if (!*timed) {
    failure = std::move(timed->error().text);
  }
  if (failure) {
    logging::warn(kByUidLog, "[respond_partstat_by_uid_remote] RSVP PUT 실패: uid={} url={} err={}", uid, url, *failure);
    co_return std::unexpected(error::IpcError::network_with_detail("error.calendar.rsvp_send_failed", std::move(*failure)));
  }
  logging::info(kByUidLog, "[respond_partstat_by_uid_remote] PUT 성공: uid={} url={} etag={}", uid, url,
                timed->value().value_or("None"));
  auto synced = co_await brimlet::calendar::sync::sync_all(pool, account_id, sync::locks::account_cancel_token(account_id));
  // The server already has the answer, so a failed sync is only logged; an error here would tell
  // the user that the answer was not sent. The change event follows in either case.
  if (!synced)
    logging::warn(kByUidLog, "[respond_partstat_by_uid_remote] 응답 후 sync 실패 (서버 응답은 성공): uid={} err={}", uid,
                  synced.error());
  emit_calendar_changed(app, account_id);
  logging::info(kByUidLog, "[respond_partstat_by_uid_remote] 완료: account_id={} uid={}", account_id, uid);
  co_return Done{};
}

}  // namespace brimlet::commands::calendar
