#include "calendar/sync/moved_resource.h"

#include <algorithm>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "caldav/client/uid_query.h"
#include "caldav/errors.h"
#include "caldav/ical/resource_split.h"
#include "caldav/client/urls.h"
#include "caldav/push_machine.h"
#include "caldav/unanswered_put.h"
#include "calendar/storage/clock.h"
#include "calendar/storage/folders.h"
#include "calendar/storage/gone_refusal.h"
#include "calendar/storage/move_state.h"
#include "calendar/storage/push_state.h"
#include "caldav/push_gate.h"
#include "calendar/sync/changed_members.h"
#include "calendar/sync/collection_pull.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/rows_at_member.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kMovedLog = "brimlet_desktop_lib::calendar::sync::moved_resource";

using caldav::push_machine::MovedCopyChoice;

// What the edit of one resource stands on before it follows: where it was, and the version it was made from.
struct Gone {
  std::string account_id, calendar_id, old_href, uid;
  std::optional<std::string> base_etag;
};

using Collections = std::vector<std::pair<std::string, std::string>>;

// Where the edit goes: the copy its rows stand on from now, and whether that copy is known to be ours.
struct MovedTo {
  MovedCopyChoice choice;
  storage::MovedCopy copy = storage::MovedCopy::known_ours;
};

// What asking each synced calendar for the item's UID found: a copy the edit may follow as ours, else every copy of
// the UID elsewhere and whether every calendar answered.
struct UidLook {
  std::optional<MovedCopyChoice> ours;
  std::vector<MovedCopyChoice> elsewhere;
  bool every_answered = true;
  bool listed_as_rows = false;  // a copy of the UID was found that the program lists as a row of its own
  bool listed_holds_sent = false;  // and one such copy is the text last sent: the edit is on the server there
};

// `found` without the members of the collection `calendar_id` that the program stores as rows of its own: each of
// those is the item of its row (an import of the same text by another client, say), never a copy this item moved to.
// None when the rows could not be read.
asio::awaitable<std::optional<std::vector<caldav::client::DavResource>>> not_stored_as_rows(
    db::pool::PoolHandle pool, std::string calendar_id, std::vector<caldav::client::DavResource> found) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  std::vector<caldav::client::DavResource> out;
  for (auto& resource : found) {
    auto stored = stored_as_row(conn->get(), calendar_id, resource.href);
    if (!stored) co_return std::nullopt;
    if (!*stored) out.push_back(std::move(resource));
  }
  co_return out;
}

// Whether the program lists a row of `uid` as a `component` (a literal) in `calendar_id`; none on a store failure.
asio::awaitable<std::optional<bool>> lists_uid_in(db::pool::PoolHandle pool, std::string calendar_id, std::string uid,
                                                  std::string_view component) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::nullopt;
  auto listed = db::query_bool(conn->get(),
                               component == "VEVENT"
                                   ? "SELECT EXISTS (SELECT 1 FROM events WHERE calendar_id = ? AND uid = ? AND deleted = 0)"
                                   : "SELECT EXISTS (SELECT 1 FROM todos WHERE calendar_id = ? AND uid = ? AND deleted = 0)",
                               calendar_id, uid);
  if (!listed) co_return std::nullopt;
  co_return *listed;
}

// Whether a clean row of `uid` the program lists in `calendar_id` as a `component` (a literal) holds the text sent
// last (the newest of `unanswered`), as its pull read it: what a calendar refusing the search would have answered
// for a copy another client moved there after that text landed. A row of a resource other items share keeps only
// its own part of it, so the text sent is read as its part of `uid`. False on a store failure (the failure is told
// then).
asio::awaitable<bool> listed_row_holds_sent(db::pool::PoolHandle pool, std::string calendar_id, std::string uid,
                                            std::string_view component, std::vector<std::string> unanswered) {
  if (unanswered.empty()) co_return false;
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto texts = db::query_texts(conn->get(),
                               component == "VEVENT"
                                   ? "SELECT ical_data FROM events WHERE calendar_id = ? AND uid = ? AND deleted = 0 "
                                     "AND dirty = 0 AND ical_data IS NOT NULL"
                                   : "SELECT ical_data FROM todos WHERE calendar_id = ? AND uid = ? AND deleted = 0 "
                                     "AND dirty = 0 AND ical_data IS NOT NULL",
                               calendar_id, uid);
  if (!texts) co_return false;
  const std::vector<std::string> sent{caldav::ical::part_of_uid(unanswered.back(), uid)};
  co_return std::any_of(texts->begin(), texts->end(), [&](const std::string& text) {
    return caldav::push_machine::newest_held(text, sent, caldav::push_machine::TextKind::calendar).has_value();
  });
}

// Whether one of `answered` that is not among `unlisted` (a copy listed as a row of its own) holds the item `uid` as
// the text sent last (the newest of `unanswered`) has it: another client moved the item after that text landed there.
// Of a resource other items share only the item's own part is compared: another client may have changed the others'
// since, which says nothing of this edit.
bool listed_copy_holds_sent(const std::vector<caldav::client::DavResource>& answered,
                            const std::vector<caldav::client::DavResource>& unlisted, const std::string& uid,
                            const std::function<bool(std::string_view)>& holds_uid,
                            const std::vector<std::string>& unanswered) {
  if (unanswered.empty()) return false;
  const std::vector<std::string> sent{caldav::ical::part_of_uid(unanswered.back(), uid)};
  return std::any_of(answered.begin(), answered.end(), [&](const caldav::client::DavResource& r) {
    const bool listed = std::none_of(unlisted.begin(), unlisted.end(),
                                     [&](const caldav::client::DavResource& u) { return u.href == r.href; });
    return listed && r.data && holds_uid(*r.data) &&
           caldav::push_machine::newest_held(caldav::ical::part_of_uid(*r.data, uid), sent,
                                             caldav::push_machine::TextKind::calendar)
               .has_value();
  });
}

// The members of the calendar `collection` (id, URL) that changed since a pass listed it, read whole, as a copy of
// a `component` (a literal) would be found there: what a calendar refusing the UID search holds beyond its rows. The
// members of a calendar with no rows yet are all read. None when the listing or a read fails.
asio::awaitable<std::optional<std::vector<caldav::client::DavResource>>> changed_since_listed(
    db::pool::PoolHandle pool, caldav::client::DavCredentials creds, std::pair<std::string, std::string> collection,
    std::string_view component) {
  auto client = co_await caldav::client::DavCalDavClient::connect(creds.base_url, creds.email, creds.auth,
                                                                  current_transport());
  if (!client) co_return std::nullopt;
  auto changed = co_await collection_pull::read_changed_members(pool, *client, collection.second, collection.first,
                                                                std::nullopt);
  if (changed) co_return std::move(changed->resources);
  if (changed.error() != caldav::member_delta::WholeRead::NothingStored) co_return std::nullopt;
  const std::vector<std::string> components{std::string(component)};
  auto whole = co_await client->get_resources(collection.second, components);
  if (!whole) co_return std::nullopt;
  co_return std::move(*whole);
}

// The copy the edit may follow, found by asking each calendar in `synced` for the UID in a `component` (a literal),
// one after another until one holds a copy the rule takes. Each is asked itself, never the home: a server need
// answer a calendar-query only on a calendar. A calendar whose answer fails decides nothing (the item may be there).
// One request per calendar the user syncs.
asio::awaitable<UidLook> look_for_uid(db::pool::PoolHandle pool, caldav::client::DavCredentials creds, Gone gone,
                                      std::string_view component, std::vector<std::string> unanswered,
                                      Collections synced) {
  const auto transport = current_transport();
  const std::string uid = gone.uid;
  const auto holds_uid = [uid](std::string_view text) { return collection_pull::scan_raw_uids(text).contains(uid); };
  const std::string query = caldav::client::uid_query_body(gone.uid, component);
  UidLook look;
  for (const auto& collection : synced) {
    auto answer = co_await caldav::client::send_report_and_parse(*transport->requests, creds.email, creds.auth,
                                                                  collection.second, query, "calendar-data", "1");
    std::vector<caldav::client::DavResource> found;
    if (answer) {
      found = std::move(*answer);
    } else {
      logging::warn(kMovedLog, "[moved] UID 조회 실패 calendar_id={} uid={} err={}", collection.first, gone.uid,
                    answer.error());
      // A calendar that refuses the search for good refuses it at every try: the edit is judged without it, not
      // sent again at every pass to meet the same 404 and the same refusal. What its pulls listed stands in for the
      // answer: a row of the UID there is a copy the server holds, the program's own, as if the search had found it.
      if (!caldav::errors::is_refused_for_good(answer.error().status)) {
        look.every_answered = false;
        continue;
      }
      auto listed = co_await lists_uid_in(pool, collection.first, uid, component);
      if (!listed) {
        look.every_answered = false;
        continue;
      }
      if (*listed) {
        look.listed_as_rows = true;
        if (!look.listed_holds_sent) {
          const bool holds_sent = co_await listed_row_holds_sent(pool, collection.first, uid, component, unanswered);
          look.listed_holds_sent = holds_sent;
        }
      }
      // The rows stand for what the calendar held when a pass listed it, which may be before another client moved the
      // item there, beside a copy of its UID listed already or not: what changed there since is read now, and judged
      // as the search's answer would be (the members listed as rows of their own are never the item).
      auto changed = co_await changed_since_listed(pool, creds, collection, component);
      if (!changed) {
        look.every_answered = false;
        continue;
      }
      found = std::move(*changed);
      std::erase_if(found, [&](const caldav::client::DavResource& r) { return !r.data || !holds_uid(*r.data); });
    }
    const auto asked_for = std::count_if(found.begin(), found.end(), [&](const caldav::client::DavResource& r) {
      return r.data && holds_uid(*r.data);
    });
    const auto answered = found;
    auto unlisted = co_await not_stored_as_rows(pool, collection.first, std::move(found));
    if (!unlisted) {
      look.every_answered = false;
      continue;
    }
    const auto unlisted_asked_for = std::count_if(unlisted->begin(), unlisted->end(),
                                                  [&](const caldav::client::DavResource& r) { return r.data && holds_uid(*r.data); });
    if (unlisted_asked_for < asked_for) look.listed_as_rows = true;
    if (unlisted_asked_for < asked_for && !look.listed_holds_sent)
      look.listed_holds_sent = listed_copy_holds_sent(answered, *unlisted, uid, holds_uid, unanswered);
    // A copy is followed only into the calendar that answered for it.
    const Collections asked{collection};
    look.ours = caldav::push_machine::moved_copy_to_follow(*unlisted, holds_uid, gone.old_href, gone.base_etag,
                                                           unanswered, asked, creds.base_url,
                                                           caldav::push_machine::TextKind::calendar);
    if (look.ours) co_return look;
    auto there = caldav::push_machine::copies_elsewhere(*unlisted, holds_uid, gone.old_href, asked, creds.base_url);
    for (auto& copy : there) look.elsewhere.push_back(std::move(copy));
  }
  co_return look;
}

// Where a move of ours may have carried the item unread (storage::record_unsettled_move): a copy there holding its
// UID is the item itself, in whatever version the server keeps, another client's or one that cannot be read.
asio::awaitable<std::optional<MovedCopyChoice>> copy_at_unsettled_move(db::pool::PoolHandle pool,
                                                                       caldav::client::DavCredentials creds, Gone gone,
                                                                       Collections synced) {
  auto target = co_await storage::unsettled_move_target(pool, gone.calendar_id, gone.uid);
  if (!target || !*target) co_return std::nullopt;
  const std::string target_url = **target;
  auto collection = caldav::push_machine::collection_holding(target_url, synced);
  if (!collection) co_return std::nullopt;
  caldav::client::SimpleWebDav dav(creds.email, creds.auth, current_transport()->requests);
  auto copy = co_await dav.get_with_etag(target_url);
  if (!copy || copy->status < 200 || copy->status > 299 || !copy->etag ||
      !collection_pull::scan_raw_uids(copy->body).contains(gone.uid)) {
    logging::warn(kMovedLog, "[moved] 확인 못 한 이동의 대상에 항목 없음(또는 읽기 실패) uid={} target={} status={}", gone.uid,
                  target_url, copy ? copy->status : 0);
    co_return std::nullopt;
  }
  co_return MovedCopyChoice{std::move(*collection), caldav::client::DavResource{target_url, copy->etag, copy->body}};
}

// A copy of ours anywhere the user syncs is followed as ours. Failing that, the copy our own unsettled move left, or
// the one copy of the UID another client's move left, is the item carrying another client's version (or one that
// cannot be read): the rows go there keeping the version they were made from, so that the edit's next push meets
// 412 there and the copy is judged as at any address, a conflict when read whole, out of date when it cannot be
// read, never written over. Anything else stays where it was, the edit unsent: for good when every calendar
// answered, for a later try when one did not.
struct Where {
  std::optional<MovedTo> to;
  bool undecided = false;
  bool listed_as_rows = false;
  bool listed_holds_sent = false;
};

asio::awaitable<Where> where_it_moved(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                      Gone gone, std::string_view component, std::vector<std::string> unanswered) {
  auto synced = co_await other_synced_calendars(pool, creds.base_url, gone.account_id, gone.calendar_id);
  if (!synced) co_return Where{std::nullopt, true};
  auto look = co_await look_for_uid(pool, creds, gone, component, std::move(unanswered), *synced);
  if (look.ours) co_return Where{MovedTo{std::move(*look.ours), storage::MovedCopy::known_ours}};
  auto unsettled = co_await copy_at_unsettled_move(pool, creds, gone, *synced);
  if (unsettled) {
    logging::warn(kMovedLog, "[moved] 확인 못 한 이동의 대상에 남의(또는 읽을 수 없는) 사본 — 행은 그리로, 편집은 412 판정에 맡김 "
                  "uid={} href={}", gone.uid, unsettled->resource.href);
    co_return Where{MovedTo{std::move(*unsettled), storage::MovedCopy::unknown}};
  }
  auto theirs = caldav::push_machine::moved_copy_to_judge(look.elsewhere, look.every_answered);
  if (theirs) {
    logging::warn(kMovedLog, "[moved] 다른 클라이언트가 옮기고 바꾼 사본 — 행은 그리로, 편집은 412 판정에 맡김 uid={} href={}",
                  gone.uid, theirs->resource.href);
    co_return Where{MovedTo{std::move(*theirs), storage::MovedCopy::unknown}};
  }
  logging::warn(kMovedLog, "[moved] 옮겨진 사본 없음(또는 남의 사본) — 편집은 보내지 않은 채 남는다 uid={} 다시시도={}", gone.uid,
                !look.every_answered);
  co_return Where{std::nullopt, !look.every_answered, look.listed_as_rows && look.every_answered,
                  look.listed_holds_sent && look.every_answered};
}

Follow not_followed(const Where& where) {
  if (where.undecided) return Follow::undecided;
  if (!where.listed_as_rows) return Follow::nowhere;
  return where.listed_holds_sent ? Follow::listed_as_sent : Follow::listed_elsewhere;
}

// What the look found nothing for may have moved while it ran: a pass placing the rows where an unsettled move of
// ours took the item settles that move, so the look no longer finds it. Rows gone from the old place stand where
// the item went, and the edit is sent there.
asio::awaitable<Follow> not_followed_unless_placed(db::pool::PoolHandle pool, storage::ItemKind kind,
                                                   std::string calendar_id, std::string uid, Where where) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return Follow::undecided;
  auto left = storage::holds_rows_of(conn->get(), kind, calendar_id, uid);
  if (!left) co_return Follow::undecided;
  if (!*left) {
    logging::info(kMovedLog, "[moved] 찾는 사이 행이 이동 대상으로 옮겨짐 — 편집은 그리로 uid={}", uid);
    co_return Follow::followed;
  }
  co_return not_followed(where);
}

asio::awaitable<bool> rehome_on_moved_copy(db::pool::PoolHandle pool, storage::ItemKind kind, Gone gone, MovedTo to) {
  const bool rehomed =
      co_await rehome_onto_copy(pool, kind, gone.calendar_id, gone.uid, to.choice.collection_id,
                                to.choice.resource.href, to.choice.resource.etag, to.copy, to.choice.resource.data);
  if (rehomed)
    logging::info(kMovedLog, "[moved] 편집이 옮겨진 사본을 따라감 uid={} calendar_id={} href={}", gone.uid,
                  to.choice.collection_id, to.choice.resource.href);
  co_return rehomed;
}

// The other UIDs whose rows stand at the address of `uid`'s rows and whose part `copy_text` holds; none without a
// text to tell (nothing goes along then). None on a store failure.
std::optional<std::vector<std::string>> sharers_in_copy(db::Connection& conn, storage::ItemKind kind,
                                                        const std::string& calendar_id, const std::string& uid,
                                                        const std::optional<std::string>& copy_text) {
  std::vector<std::string> out;
  if (!copy_text) return out;
  const std::string table = kind == storage::ItemKind::event ? "events" : "todos";
  auto stored = db::query_texts(conn,
                                "SELECT DISTINCT s.uid FROM " + table + " s WHERE s.calendar_id = ?1 AND s.uid <> ?2 "
                                "AND s.url IN (SELECT url FROM " + table + " WHERE calendar_id = ?1 AND uid = ?2 AND "
                                "url IS NOT NULL) ORDER BY s.uid",
                                calendar_id, uid);
  if (!stored) {
    logging::warn(kMovedLog, "[moved] 같은 리소스의 다른 항목 읽기 실패 uid={} err={}", uid, stored.error().text());
    return std::nullopt;
  }
  const auto held = collection_pull::scan_raw_uids(*copy_text);
  for (auto& other : *stored)
    if (held.contains(other)) out.push_back(std::move(other));
  return out;
}

}  // namespace

asio::awaitable<std::optional<std::vector<std::pair<std::string, std::string>>>> other_synced_calendars(
    db::pool::PoolHandle pool, std::string base_url, std::string account_id, std::string calendar_id) {
  auto stored = co_await storage::list_calendars(pool, account_id);
  if (!stored) co_return std::nullopt;
  Collections synced;
  for (const auto& c : *stored)
    if (c.is_sync && c.id != calendar_id) synced.emplace_back(c.id, caldav::client::resolve_full_url(base_url, c.url));
  co_return synced;
}

asio::awaitable<bool> rehome_onto_copy(db::pool::PoolHandle pool, storage::ItemKind kind, std::string calendar_id,
                                       std::string uid, std::string target_calendar_id, std::string target_url,
                                       std::optional<std::string> etag, storage::MovedCopy moved,
                                       std::optional<std::string> copy_text) {
  auto tx = co_await db::pool::begin_immediate(pool);
  if (!tx) co_return false;
  auto sharers = sharers_in_copy(tx->conn(), kind, calendar_id, uid, copy_text);
  if (!sharers) co_return false;
  auto taken = storage::take_rows_to_move_target(tx->conn(), kind, calendar_id, uid, target_calendar_id, target_url,
                                                 etag, moved);
  if (!taken) co_return false;
  if (!*taken)
    logging::info(kMovedLog, "[moved] 행이 이미 옮겨져 있음 — 대상의 행은 그대로 uid={} calendar_id={}", uid,
                  target_calendar_id);
  for (const auto& sharer : *sharers) {
    auto along = storage::take_rows_to_move_target(tx->conn(), kind, calendar_id, sharer, target_calendar_id,
                                                   target_url, etag, moved);
    if (!along) co_return false;
    logging::info(kMovedLog, "[moved] 같은 리소스의 다른 항목도 함께 옮김 uid={} target={}", sharer, target_url);
  }
  auto committed = tx->commit();
  co_return committed.has_value();
}

asio::awaitable<Follow> follow_moved_event(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                           std::string calendar_id, std::string old_href, std::string uid) {
  Gone gone{{}, calendar_id, old_href, uid, std::nullopt};
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return Follow::undecided;
    auto account = db::query_texts(conn->get(), "SELECT account_id FROM calendars WHERE id = ?", calendar_id);
    if (!account) co_return Follow::undecided;
    if (account->empty()) co_return Follow::nowhere;
    gone.account_id = account->front();
    // A push sent before an earlier one followed the item has its rows elsewhere already: nothing is left to move,
    // and the rows there must not be cleared as stale copies of the target.
    auto here = db::query_texts(conn->get(), "SELECT id FROM events WHERE calendar_id = ? AND uid = ? LIMIT 1",
                                calendar_id, uid);
    if (!here) co_return Follow::undecided;
    if (here->empty()) co_return Follow::followed;
    auto base = db::query_texts(conn->get(),
                                "SELECT last_known_etag FROM events WHERE calendar_id = ? AND uid = ? AND "
                                "last_known_etag IS NOT NULL LIMIT 1",
                                calendar_id, uid);
    if (base && !base->empty()) gone.base_etag = base->front();
  }
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, calendar_id, uid};
  auto unanswered = co_await caldav::unanswered_put::kept(pool, key);
  auto where = co_await where_it_moved(pool, creds, gone, "VEVENT", unanswered);
  if (!where.to) {
    auto found = co_await not_followed_unless_placed(pool, storage::ItemKind::event, calendar_id, uid, std::move(where));
    co_return found;
  }
  const std::string target = where.to->choice.collection_id;
  const bool rehomed = co_await rehome_on_moved_copy(pool, storage::ItemKind::event, gone, std::move(*where.to));
  if (!rehomed) co_return Follow::undecided;
  co_await carry_kept_event_texts(pool, calendar_id, target, uid, std::move(unanswered));
  co_return Follow::followed;
}

asio::awaitable<void> carry_kept_event_texts(db::pool::PoolHandle pool, std::string calendar_id,
                                             std::string target_calendar_id, std::string uid,
                                             std::vector<std::string> texts) {
  // The keys are named before the loop: GCC 12 destroys a braced temporary inside an awaited call twice.
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, calendar_id, uid};
  const caldav::unanswered_put::Key moved_key{caldav::unanswered_put::Rows::event_series, target_calendar_id, uid};
  for (const auto& text : texts) {
    auto kept = co_await caldav::unanswered_put::before_put(pool, moved_key, text);
    (void)kept;
  }
  co_await caldav::unanswered_put::settle_refused(pool, key);
}

asio::awaitable<Follow> follow_moved_todo(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                          std::string todo_id, std::string sent_href) {
  Gone gone;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return Follow::undecided;
    auto stmt = conn->get().prepare(
        "SELECT c.account_id, t.calendar_id, t.url, t.uid, t.last_known_etag FROM todos t "
        "JOIN calendars c ON c.id = t.calendar_id WHERE t.id = ? AND t.deleted = 0 AND t.url IS NOT NULL");
    if (!stmt) co_return Follow::undecided;
    stmt->bind_all(todo_id);
    auto row = stmt->step();
    if (!row) co_return Follow::undecided;
    if (!*row) co_return Follow::nowhere;
    gone = Gone{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                stmt->column_optional_text(4)};
  }
  // An earlier push already took the row to where the to-do went: the edit is sent there.
  if (caldav::client::resolve_full_url(creds.base_url, gone.old_href) !=
      caldav::client::resolve_full_url(creds.base_url, sent_href))
    co_return Follow::followed;
  // The kept texts are the row's, whatever calendar it stands in: they go with it.
  const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::todo, todo_id, {}};
  auto unanswered = co_await caldav::unanswered_put::kept(pool, key);
  auto where = co_await where_it_moved(pool, creds, gone, "VTODO", std::move(unanswered));
  if (!where.to) {
    auto found = co_await not_followed_unless_placed(pool, storage::ItemKind::todo, gone.calendar_id, gone.uid,
                                                     std::move(where));
    co_return found;
  }
  const bool rehomed = co_await rehome_on_moved_copy(pool, storage::ItemKind::todo, std::move(gone), std::move(*where.to));
  co_return rehomed ? Follow::followed : Follow::undecided;
}

asio::awaitable<bool> give_way_to_listed_copy(db::pool::PoolHandle pool, storage::ItemKind kind, std::string row_id) {
  const std::string table = kind == storage::ItemKind::event ? "events" : "todos";
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto stmt = conn->get().prepare("SELECT r.uid, r.calendar_id, c.account_id FROM " + table +
                                  " r JOIN calendars c ON c.id = r.calendar_id WHERE r.id = ?");
  if (!stmt) co_return false;
  stmt->bind(1, row_id);
  auto row = stmt->step();
  if (!row || !*row) co_return false;
  const std::string uid = stmt->column_text(0), calendar_id = stmt->column_text(1), account_id = stmt->column_text(2);
  stmt = {};
  auto listed = db::query_texts(conn->get(),
                                "SELECT r.calendar_id FROM " + table + " r JOIN calendars c ON c.id = r.calendar_id "
                                "WHERE c.account_id = ? AND r.uid = ? AND r.calendar_id <> ? AND r.deleted = 0 LIMIT 1",
                                account_id, uid, calendar_id);
  if (!listed || listed->empty()) co_return false;
  // The row listed may be another client's copy under another name (an import) rather than the item, which then
  // stands somewhere nobody could search: giving way notes where the rows stood (storage::give_way_elsewhere_on).
  auto gave_way = storage::give_way_elsewhere_on(conn->get(), table, account_id, listed->front(), uid, storage::now_text());
  if (!gave_way) {
    logging::warn(kMovedLog, "[moved] 목록의 다른 행에 양보 실패 uid={} err={}", uid, gave_way.error());
    co_return false;
  }
  co_return *gave_way > 0;
}

namespace {

// The refused edit's rows in the calendar: where the item was, the version the edit was made from, and when the
// refusal came. None when the item holds no such edit (a create refused for good was never on the server).
struct RefusedEdit {
  Gone gone;
  std::string refused_at;
  std::string row_id;
};

asio::awaitable<std::expected<std::optional<RefusedEdit>, std::string>> refused_edit_of(db::pool::PoolHandle pool,
                                                                                      storage::ItemKind kind,
                                                                                      std::string calendar_id,
                                                                                      std::string uid) {
  const std::string table = kind == storage::ItemKind::event ? "events" : "todos";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT c.account_id, r.url, r.last_known_etag, COALESCE(r.last_push_at, ''), r.id FROM " + table +
      " r JOIN calendars c ON c.id = r.calendar_id WHERE r.calendar_id = ? AND r.uid = ? AND r.dirty = 1 AND "
      "r.deleted = 0 AND r.push_status = ? AND COALESCE(r.push_refused_status, 0) NOT IN (404, 410) AND "
      "r.url IS NOT NULL AND COALESCE(r.last_known_etag, '') <> '' ORDER BY r.last_push_at DESC LIMIT 1");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(calendar_id, uid, std::string(caldav::push_gate::kRefusedForGood));
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<RefusedEdit>();
  co_return RefusedEdit{Gone{stmt->column_text(0), calendar_id, stmt->column_text(1), uid, stmt->column_optional_text(2)},
                        stmt->column_text(3), stmt->column_text(4)};
}

// The rows of the UID in the account's other synced calendars, as a copy to follow: all in one calendar, clean, each
// stored after the refusal (so by a pull that read where the item went). `own` when rows there stand for an item of
// their own (stored before, changed by the user, or spread over calendars).
struct ListedCopy {
  bool any = false;
  bool own = false;
  std::string calendar_id, url;
  std::optional<std::string> etag;
};

asio::awaitable<std::expected<ListedCopy, std::string>> listed_copy_elsewhere(db::pool::PoolHandle pool,
                                                                            storage::ItemKind kind,
                                                                            const RefusedEdit& edit) {
  const std::string table = kind == storage::ItemKind::event ? "events" : "todos";
  const std::string master = kind == storage::ItemKind::event ? "r.recurrence_id IS NULL" : "1";
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare("SELECT r.calendar_id, r.url, r.etag, r.dirty, r.deleted, r.created_at, " + master +
                                  " FROM " + table + " r JOIN calendars c ON c.id = r.calendar_id WHERE "
                                  "c.account_id = ? AND c.is_sync = 1 AND r.uid = ? AND r.calendar_id <> ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(edit.gone.account_id, edit.gone.uid, edit.gone.calendar_id);
  ListedCopy copy;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    const std::string calendar = stmt->column_text(0);
    const auto url = stmt->column_optional_text(1);
    const bool changed = stmt->column_int(3) != 0 || stmt->column_int(4) != 0;
    const bool before = stmt->column_text(5) <= edit.refused_at;
    if ((copy.any && calendar != copy.calendar_id) || changed || before || !url) copy.own = true;
    copy.any = true;
    copy.calendar_id = calendar;
    if (stmt->column_int(6) != 0 || copy.url.empty()) {
      copy.url = url.value_or("");
      copy.etag = stmt->column_optional_text(2);
    }
  }
  co_return copy;
}

}  // namespace

asio::awaitable<Follow> follow_refused_edit(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                            storage::ItemKind kind, std::string calendar_id, std::string uid) {
  auto edit = co_await refused_edit_of(pool, kind, calendar_id, uid);
  if (!edit) {
    logging::warn(kMovedLog, "[moved] 거부된 편집 읽기 실패 uid={} err={}", uid, edit.error());
    co_return Follow::undecided;
  }
  if (!*edit) co_return Follow::nowhere;
  const Gone gone = (*edit)->gone;
  auto listed = co_await listed_copy_elsewhere(pool, kind, **edit);
  if (!listed) co_return Follow::undecided;
  std::optional<MovedTo> to;
  if (listed->any) {
    if (listed->own) co_return Follow::listed_elsewhere;
    // The row the other calendar's pull stored for the moved copy gives way to the edit, which goes onto that copy.
    const bool ours = listed->etag && gone.base_etag && *listed->etag == *gone.base_etag;
    to = MovedTo{MovedCopyChoice{listed->calendar_id,
                                 caldav::client::DavResource{listed->url,
                                                             listed->etag, std::nullopt}},
                 ours ? storage::MovedCopy::known_ours : storage::MovedCopy::unknown};
  } else {
    const caldav::unanswered_put::Key key =
        kind == storage::ItemKind::event
            ? caldav::unanswered_put::Key{caldav::unanswered_put::Rows::event_series, calendar_id, uid}
            : caldav::unanswered_put::Key{caldav::unanswered_put::Rows::todo, (*edit)->row_id, {}};
    auto unanswered = co_await caldav::unanswered_put::kept(pool, key);
    const std::string_view component = kind == storage::ItemKind::event ? "VEVENT" : "VTODO";
    auto where = co_await where_it_moved(pool, creds, gone, component, std::move(unanswered));
    if (!where.to) {
      auto found = co_await not_followed_unless_placed(pool, kind, calendar_id, uid, std::move(where));
      co_return found;
    }
    to = std::move(where.to);
  }
  const std::string target = to->choice.collection_id;
  const bool rehomed = co_await rehome_on_moved_copy(pool, kind, gone, std::move(*to));
  if (!rehomed) co_return Follow::undecided;
  // The target's version may stand for rows that went just now: its next pull reads them again.
  auto invalidated = co_await storage::invalidate_calendar_ctag(pool, target);
  if (!invalidated) logging::warn(kMovedLog, "[moved] ctag 무효화 실패 calendar_id={} err={}", target, invalidated.error());
  co_return Follow::followed;
}

caldav::errors::DavFailure failure_after_look(caldav::errors::DavFailure failure, Follow follow) {
  if (follow != Follow::undecided) return failure;
  return caldav::errors::no_answer(failure.text + ", and where it went could not be looked up");
}

}  // namespace brimlet::calendar::sync
