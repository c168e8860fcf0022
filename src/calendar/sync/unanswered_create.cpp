/*
 * Finds out, before a create is sent a second time, whether its earlier send already put the item
 * on the server. The old address is read first, and only an answer of 404 or 410 there leads to a
 * search of the account's other synced calendars, one after another. A copy holding a text we sent
 * is taken at once; failing that, the copies gathered on the way are judged together. The rows are
 * then moved onto the chosen copy, and an event's kept texts follow them. A read that failed never
 * counts as proof that the item is nowhere.
 */
#include "calendar/sync/unanswered_create.h"

#include <optional>
#include <utility>

#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/uid_query.h"
#include "caldav/client/urls.h"
#include "caldav/errors.h"
#include "caldav/push_machine.h"
#include "caldav/unanswered_put.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kCreateLog = "brimlet_desktop_lib::calendar::sync::unanswered_create";

using caldav::push_machine::MovedCopyChoice;

// Once `ours` is set the search has stopped, so `elsewhere` and `every_answered` then speak only
// for the calendars asked before that one.
struct Found {
  std::optional<MovedCopyChoice> ours;        // a copy holding one of the texts sent
  std::vector<MovedCopyChoice> elsewhere;     // every copy of the UID found
  bool every_answered = true;
};

// The members of `collection` that may hold `uid`: the UID search's answer, or, where the calendar refuses that
// search for good, its listing of every `component`.
asio::awaitable<std::expected<std::vector<caldav::client::DavResource>, caldav::errors::DavFailure>> members_with_uid(
    const caldav::client::DavCredentials& creds, const std::string& url, const std::string& uid,
    std::string_view component) {
  // Held for both queries, so that the fallback goes out over the same transport as the search.
  const auto transport = current_transport();
  auto found = co_await caldav::client::send_report_and_parse(*transport->requests, creds.email, creds.auth, url,
                                                              caldav::client::uid_query_body(uid, component),
                                                              "calendar-data", "1");
  // Only a lasting refusal goes on to the listing. Any other failure is returned as it is, and the
  // caller counts the calendar as unanswered.
  if (found || !caldav::errors::is_refused_for_good(found.error().status)) co_return found;
  logging::info(kCreateLog, "[create] UID 조회 거부 — 달력 목록으로 찾음 url={} uid={} status={}", url, uid,
                found.error().status);
  // This answer is not narrowed to the UID, so the caller has to test the members' texts itself,
  // as look_elsewhere does with `holds_uid`.
  auto listed = co_await caldav::client::send_report_and_parse(*transport->requests, creds.email, creds.auth, url,
                                                               caldav::client::component_query_body(component),
                                                               "calendar-data", "1");
  co_return listed;
}

asio::awaitable<Found> look_elsewhere(const caldav::client::DavCredentials& creds,
                                      const std::vector<std::pair<std::string, std::string>>& synced,
                                      const std::string& old_href, const std::string& uid, std::string_view component,
                                      const std::vector<std::string>& unanswered) {
  const auto holds_uid = [uid](std::string_view text) { return collection_pull::scan_raw_uids(text).contains(uid); };
  Found out;
  // Each pair is a calendar's id and its URL.
  for (const auto& collection : synced) {
    auto found = co_await members_with_uid(creds, collection.second, uid, component);
    if (!found) {
      logging::warn(kCreateLog, "[create] 다른 달력에서 UID 찾기 실패 calendar_id={} uid={} err={}", collection.first, uid,
                    found.error());
      // The search goes on, since a later calendar may still hold our copy, but the gap is
      // remembered: without this calendar's answer an empty result proves nothing.
      out.every_answered = false;
      continue;
    }
    // Just the calendar this answer came from, not all of `synced`, part of which may not have
    // been read yet.
    const std::vector<std::pair<std::string, std::string>> asked{collection};
    out.ours = caldav::push_machine::moved_copy_to_follow(*found, holds_uid, old_href, std::nullopt, unanswered, asked,
                                                          creds.base_url, caldav::push_machine::TextKind::calendar);
    // The calendars left are not asked. The caller reads `every_answered` and `elsewhere` only
    // when `ours` is empty, so their being incomplete here does no harm.
    if (out.ours) co_return out;
    for (auto& copy : caldav::push_machine::copies_elsewhere(*found, holds_uid, old_href, asked, creds.base_url))
      out.elsewhere.push_back(std::move(copy));
  }
  co_return out;
}

// None for a missing connection, a failed query and an unknown calendar alike; the caller answers
// `undecided` to all three.
asio::awaitable<std::optional<std::string>> account_of(db::pool::PoolHandle pool, std::string calendar_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto account = db::query_texts(conn->get(), "SELECT account_id FROM calendars WHERE id = ?", calendar_id);
  if (!account || account->empty()) co_return std::nullopt;
  co_return account->front();
}

}  // namespace

asio::awaitable<CreateLook> follow_unanswered_create(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                                     storage::ItemKind kind, std::string calendar_id,
                                                     std::string old_href, std::string uid,
                                                     std::vector<std::string> unanswered) {
  // Without a text sent there is nothing to recognise a copy by, so no request is made.
  if (unanswered.empty()) co_return CreateLook{};
  caldav::client::SimpleWebDav dav(creds.email, creds.auth, current_transport()->requests);
  auto here = co_await dav.get_with_etag(caldav::client::resolve_full_url(creds.base_url, old_href));
  if (!here) {
    logging::warn(kCreateLog, "[create] 보낸 주소 읽기 실패 — 다음에 다시 uid={} err={}", uid, here.error());
    co_return CreateLook{Follow::undecided};
  }
  // Only 404 and 410 say that nothing stands at the address, which makes the search worthwhile. A
  // 200 ends here as `nowhere`, with or without `landed`; a 503 tells nothing about the item and
  // ends as `undecided`.
  if (here->status != 404 && here->status != 410) {
    if (here->status < 200 || here->status > 299) {
      logging::warn(kCreateLog, "[create] 보낸 주소 읽기 실패 — 다음에 다시 uid={} status={}", uid, here->status);
      co_return CreateLook{Follow::undecided};
    }
    // Our own text there is the create landed: the push goes over that version. Anything else is judged by the
    // 412 the create meets there.
    const bool ours = here->etag &&
                      caldav::push_machine::newest_held(here->body, unanswered, caldav::push_machine::TextKind::calendar);
    if (ours) logging::info(kCreateLog, "[create] 보낸 주소에 우리 글이 있음 — 그 판 위로 보냄 uid={} etag={}", uid, *here->etag);
    // `landed` names the version the next write goes over, so our text alone is not enough:
    // without an ETag in the answer this is a plain `nowhere`.
    co_return CreateLook{Follow::nowhere, ours ? here->etag : std::nullopt};
  }
  auto account = co_await account_of(pool, calendar_id);
  if (!account) co_return CreateLook{Follow::undecided};
  auto synced = co_await other_synced_calendars(pool, creds.base_url, *account, calendar_id);
  if (!synced) co_return CreateLook{Follow::undecided};
  // Goes into the UID search and the fallback listing alike; every kind other than an event is
  // looked for as a to-do.
  const std::string_view component = kind == storage::ItemKind::event ? "VEVENT" : "VTODO";
  auto found = co_await look_elsewhere(creds, *synced, old_href, uid, component, unanswered);
  std::optional<MovedCopyChoice> to = std::move(found.ours);
  // Holds only for a copy that matched a text we sent; rehome_onto_copy is told which of the two
  // cases it has.
  storage::MovedCopy copy = storage::MovedCopy::known_ours;
  if (!to) {
    // Another client moved it and changed it since: the rows go there on the version they were made from (none), so
    // the next push meets 412 there and judges their copy.
    to = caldav::push_machine::moved_copy_to_judge(found.elsewhere, found.every_answered);
    copy = storage::MovedCopy::unknown;
  }
  // `nowhere` lets the create go out again, so it takes an answer from every calendar and no copy
  // in any. With three calendars, one failed and two without the UID, `every_answered` is false
  // and the create waits.
  if (!to) co_return CreateLook{found.every_answered && found.elsewhere.empty() ? Follow::nowhere : Follow::undecided};
  logging::info(kCreateLog, "[create] 다시 보낼 생성의 사본이 다른 달력에 있음 — 행은 그리로 uid={} calendar_id={} href={}", uid,
                to->collection_id, to->resource.href);
  const std::string target = to->collection_id;
  const bool rehomed = co_await rehome_onto_copy(pool, kind, calendar_id, uid, to->collection_id, to->resource.href,
                                                 to->resource.etag, copy, to->resource.data);
  // The kept texts are carried only after the rows have moved; when that fails, an event's texts
  // are still filed under the old calendar.
  if (!rehomed) co_return CreateLook{Follow::undecided};
  // An event's kept texts are filed by calendar (a to-do's go with its row).
  if (kind == storage::ItemKind::event) co_await carry_kept_event_texts(pool, calendar_id, target, uid, unanswered);
  co_return CreateLook{Follow::followed};
}

// `creds` is held by reference while the kept texts are read, so the caller must keep it alive
// across that wait; follow_unanswered_create then takes its own copy.
asio::awaitable<CreateLook> before_create_resend(db::pool::PoolHandle pool, const caldav::client::DavCredentials& creds,
                                                 storage::ItemKind kind, caldav::unanswered_put::Key key,
                                                 std::string calendar_id, std::string href, std::string uid) {
  auto unanswered = co_await caldav::unanswered_put::kept(pool, key);
  auto look = co_await follow_unanswered_create(pool, creds, kind, std::move(calendar_id), std::move(href),
                                                std::move(uid), std::move(unanswered));
  co_return look;
}

// Worded as a missing answer and not as a refusal by the server, since the create is to be tried
// again.
caldav::errors::DavFailure create_not_looked_up() {
  return caldav::errors::no_answer("the create's earlier send may have landed, and where its item went could not be looked up");
}

}  // namespace brimlet::calendar::sync
