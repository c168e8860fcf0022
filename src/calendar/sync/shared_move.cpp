#include "calendar/sync/shared_move.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/errors.h"
#include "caldav/ical/reader.h"
#include "caldav/ical/resource_split.h"
#include "caldav/push_machine.h"
#include "caldav/unanswered_put.h"
#include "calendar/storage/move_state.h"
#include "calendar/storage/shared_resource.h"
#include "calendar/storage/shared_write_turn.h"
#include "calendar/sync/moved_resource.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/push_failure.h"
#include "calendar/sync/unsent_parts.h"
#include "calendar/sync/rows_at_member.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kLog = "brimlet_desktop_lib::calendar::sync::shared_move";
const std::string kIcs = "text/calendar; charset=utf-8";

struct OwnPart {
  std::string text;
  std::optional<std::string> etag;  // the version of the source resource the rows know
};

// The moving item's own text (an event's master's; every row of a UID keeps the same part) and the source's version.
asio::awaitable<std::expected<std::optional<OwnPart>, std::string>> read_own_part(db::pool::PoolHandle pool,
                                                                                 std::string calendar_id,
                                                                                 std::string url, std::string uid) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT ical_data, COALESCE(etag, last_known_etag), 0 AS kind, (recurrence_id IS NOT NULL) AS exception, id "
      "FROM events WHERE calendar_id = ?1 AND url = ?2 AND uid = ?3 AND deleted = 0 AND ical_data IS NOT NULL "
      "UNION ALL SELECT ical_data, COALESCE(etag, last_known_etag), 1, 0, id FROM todos "
      "WHERE calendar_id = ?1 AND url = ?2 AND uid = ?3 AND deleted = 0 AND ical_data IS NOT NULL "
      "ORDER BY 3, 4, 5 LIMIT 1");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, calendar_id);
  stmt->bind(2, url);
  stmt->bind(3, uid);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<OwnPart>();
  OwnPart out{stmt->column_text(0), stmt->column_optional_text(1)};
  // A row stored before resources were cut still holds the whole resource: only its own part moves.
  auto parts = caldav::ical::split_resource_by_uid(out.text);
  if (auto own = parts.find(uid); own != parts.end()) out.text = std::move(own->second);
  co_return std::optional<OwnPart>(std::move(out));
}

using SourceStep = std::function<asio::awaitable<caldav::client::EtagResult>()>;

struct Copied {
  std::optional<std::string> target_etag, source_etag;
};

// Which rows the item's pushes write, and under which key its unanswered texts are kept.
asio::awaitable<caldav::unanswered_put::Key> item_put_key(db::pool::PoolHandle pool, std::string calendar_id,
                                                          std::string uid) {
  caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::event_series, calendar_id, uid};
  auto conn = co_await pool->acquire();
  if (!conn) co_return key;
  const char* sql = "SELECT id FROM todos WHERE calendar_id = ? AND uid = ? LIMIT 1";
  auto todo = db::query_texts(conn->get(), sql, calendar_id, uid);
  if (todo && !todo->empty()) key = {caldav::unanswered_put::Rows::todo, todo->front(), {}};
  co_return key;
}

// The item's copy put at the target, judged on what a 412 there meets as every create is: our text (this one, or
// one whose answer never came, as an earlier move cut short leaves) is ours; another client's readable copy is a
// conflict, kept as it is; one that cannot be read lists the item out of date, never a conflict.
asio::awaitable<caldav::client::EtagResult> put_at_target(const caldav::client::SimpleWebDav& dav,
                                                          const SharedMoveArgs& args, std::string body) {
  const auto key = co_await item_put_key(args.pool, args.calendar_id, args.uid);
  auto earlier = co_await caldav::unanswered_put::before_put(args.pool, key, body);
  std::vector<std::string> sent = earlier;
  sent.push_back(body);
  auto readable = readable_copy(args.uid);
  auto created = co_await dav.put_create_own(args.target_url, std::move(body), kIcs, std::move(readable),
                                             std::move(earlier));
  // A create answered a 5xx other than 503 may have been stored, and the transport does not send it again: the
  // target read says. Our text there is the copy made, and the move goes on to its source; given up, it would leave
  // that copy at the target beside the item, a second one once another client moves the source there too.
  const bool may_have_landed = !created && caldav::errors::may_have_been_carried_out(created.error().status);
  if (may_have_landed) {
    const auto read = co_await dav.read_copy(args.target_url);
    const bool ours = read.kind == caldav::push_machine::CopyRead::Kind::whole && read.etag &&
                      caldav::push_machine::newest_held(read.body, sent, caldav::push_machine::TextKind::calendar);
    if (ours) {
      logging::info(kLog, "[move] 대상 생성 응답 {} — 대상에 우리 글이 있음: 이동을 이어감 url={} etag={}",
                    created.error().status, args.target_url, *read.etag);
      co_return caldav::client::EtagResult(std::optional<std::string>(*read.etag));
    }
  }
  if (!created && created.error().status == 412 && created.error().copy_unreadable) {
    auto held = co_await caldav::unanswered_put::hold_out_of_date(args.pool, key);
    if (!held) logging::warn(kLog, "[move] 낡은 사본 표시 실패: uid={} err={}", args.uid, held.error());
  }
  co_return created;
}

// The copy at the target comes first: if anything fails after it, the item exists twice for a while, never nowhere.
// A source that refuses its step (a rewrite or a delete under the version the copy was made from) takes the copy
// back, so the server is left as it was.
asio::awaitable<std::expected<Copied, std::string>> copy_then_source_step(const caldav::client::SimpleWebDav& dav,
                                                                          const SharedMoveArgs& args, std::string body,
                                                                          std::string source_url, SourceStep step) {
  auto created = co_await put_at_target(dav, args, std::move(body));
  if (!created) co_return std::unexpected(std::move(created.error().text));
  auto stepped = co_await step();
  if (stepped) co_return Copied{*created, *stepped};
  logging::warn(kLog, "[move] 원본 처리 실패 — 대상 사본 되돌림: url={} err={}", source_url, stepped.error());
  caldav::client::DoneResult undone;
  if (*created)
    undone = co_await dav.delete_with_etag(args.target_url, **created);
  else
    undone = co_await dav.delete_force(args.target_url);
  if (!undone)
    logging::error(kLog, "[move] 대상 사본 삭제 실패 (다음 sync 가 중복을 보인다): url={} err={}", args.target_url,
                   undone.error());
  co_return std::unexpected(std::move(stepped.error().text));
}

// Whether the text is a calendar holding the item: anything else put at the target, its source deleted, would be
// the item lost.
bool holds_item(std::string_view text, std::string_view uid) {
  std::string error;
  const auto calendar = caldav::ical::read_calendar(text, error);
  if (!calendar) return false;
  return std::any_of(calendar->components.begin(), calendar->components.end(), [&](const caldav::ical::Component& c) {
    const caldav::ical::Property* own = c.single_prop("UID");
    return (c.kind == "VEVENT" || c.kind == "VTODO") && own && own->value == uid;
  });
}

// A whole resource moved on a server that has no MOVE: the server's own copy put at the target, then the source
// deleted under the version that copy was.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> move_by_copy(
    const caldav::client::SimpleWebDav& dav, const SharedMoveArgs& args, std::string source_url) {
  const std::string& uid = args.uid;
  auto current = co_await dav.get_with_etag(source_url);
  if (!current) co_return std::unexpected(current.error());
  if (current->status < 200 || current->status > 299)
    co_return std::unexpected(fmt::format("error.network.request_failed: GET HTTP {} url={}", current->status,
                                          source_url));
  if (!holds_item(current->body, uid))
    co_return std::unexpected("error.network.response_parse_failed: GET 의 본문에 이동할 항목 없음 url=" + source_url);
  if (!current->etag)
    co_return std::unexpected("error.calendar.move_source_version_unknown: 412 Precondition Failed (no ETag) url=" +
                              source_url);
  const std::string version = *current->etag;
  SourceStep delete_source = [&dav, source_url, version]() -> asio::awaitable<caldav::client::EtagResult> {
    auto deleted = co_await dav.delete_with_etag(source_url, version);
    if (!deleted) co_return std::unexpected(deleted.error());
    co_return std::optional<std::string>();
  };
  auto copied = co_await copy_then_source_step(dav, args, std::move(current->body), source_url,
                                               std::move(delete_source));
  if (!copied) co_return std::unexpected(copied.error());
  logging::info(kLog, "[move] MOVE 미지원 서버 — 복사 후 원본 삭제: source={} target={}", source_url, args.target_url);
  co_return std::move(copied->target_etag);
}

enum class Place { holds_item, empty, unknown };

std::string_view place_name(Place place) {
  return place == Place::holds_item ? "holds_item" : place == Place::empty ? "empty" : "unknown";
}

// What the server keeps at one address: the item, nothing (404), or what cannot be told (another answer, none).
asio::awaitable<std::pair<Place, std::optional<std::string>>> look_at(const caldav::client::SimpleWebDav& dav,
                                                                      std::string url, std::string_view uid) {
  auto got = co_await dav.get_with_etag(url);
  if (!got) co_return std::pair{Place::unknown, std::optional<std::string>()};
  if (got->status == 404) co_return std::pair{Place::empty, std::optional<std::string>()};
  if (got->status >= 200 && got->status <= 299 && holds_item(got->body, uid)) co_return std::pair{Place::holds_item, got->etag};
  co_return std::pair{Place::unknown, std::optional<std::string>()};
}

// A MOVE answered with an error the server may have acted on anyway: the target and the source say whether it did.
// Moved only when the target holds the item and the source is gone; a source that still holds it was not moved.
// Anything else is the MOVE's failure too, but the server may hold the item at the target: that is kept, so that a
// delete meeting 404 at the old address looks there before it counts as done. The next pull shows what the server
// holds.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> settle_uncertain_move(
    const caldav::client::SimpleWebDav& dav, const SharedMoveArgs& args, std::string source_url,
    caldav::client::MoveAnswer answer, bool& left_unsettled) {
  auto target = co_await look_at(dav, args.target_url, args.uid);
  auto source = co_await look_at(dav, source_url, args.uid);
  if (target.first == Place::holds_item && source.first == Place::empty) {
    logging::warn(kLog, "[move] MOVE 응답 오류였으나 서버는 이동함 — 대상 기준으로 정리: status={} target={}", answer.status,
                  args.target_url);
    co_return std::move(target.second);
  }
  logging::warn(kLog, "[move] MOVE 응답 오류 — 서버 상태 확인: 원본={} 대상={} err={}", place_name(source.first),
                place_name(target.first), answer.error);
  if (source.first != Place::holds_item) {
    left_unsettled = true;
    auto kept = co_await storage::record_unsettled_move(args.pool, args.calendar_id, args.uid, args.target_url);
    if (!kept)
      logging::error(kLog, "[move] 확인 못 한 이동 기록 실패: uid={} target={} err={}", args.uid, args.target_url,
                     kept.error());
  }
  co_return std::unexpected(std::move(answer.error));
}

// What the rows of an item (tombstones too) stand on: the versions they are based on and the texts they hold, and
// the texts of ours whose answers never came.
struct ItemVersions {
  std::vector<std::string> etags;
  std::vector<std::string> texts;
};

asio::awaitable<std::expected<ItemVersions, std::string>> item_versions(db::pool::PoolHandle pool,
                                                                        std::string calendar_id, std::string uid) {
  ItemVersions out;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT etag, last_known_etag, ical_data FROM events WHERE calendar_id = ?1 AND uid = ?2 "
        "UNION ALL SELECT etag, last_known_etag, ical_data FROM todos WHERE calendar_id = ?1 AND uid = ?2");
    if (!stmt) co_return std::unexpected(stmt.error().text());
    stmt->bind(1, calendar_id);
    stmt->bind(2, uid);
    for (;;) {
      auto row = stmt->step();
      if (!row) co_return std::unexpected(row.error().text());
      if (!*row) break;
      for (int column : {0, 1})
        if (auto etag = stmt->column_optional_text(column)) out.etags.push_back(std::move(*etag));
      if (auto text = stmt->column_optional_text(2)) out.texts.push_back(std::move(*text));
    }
  }
  auto unanswered = co_await unanswered_texts_of(pool, calendar_id, uid);
  for (auto& text : unanswered) out.texts.push_back(std::move(text));
  co_return out;
}

bool is_items_copy(const ItemVersions& versions, const caldav::client::GetAnswer& copy) {
  if (copy.etag && std::find(versions.etags.begin(), versions.etags.end(), *copy.etag) != versions.etags.end())
    return true;
  using caldav::push_machine::compared_lines;
  constexpr auto kind = caldav::push_machine::TextKind::calendar;
  const auto lines = compared_lines(copy.body, kind);
  return std::any_of(versions.texts.begin(), versions.texts.end(),
                     [&](const std::string& text) { return compared_lines(text, kind) == lines; });
}

caldav::client::DoneResult as_at_old(const std::optional<caldav::errors::DavFailure>& at_old) {
  if (at_old) return std::unexpected(*at_old);
  return caldav::client::DoneResult{};
}

// Whether one of `ids` (rows of `table`) is more than the item's copy `etag` as a pass listed it: another UID, a change
// of the user's not sent, a delete, or another version.
db::DbResult<bool> more_than_listed_copy(db::Connection& conn, const char* table, const std::vector<std::string>& ids,
                                         const std::string& uid, const std::string& etag) {
  for (const auto& id : ids) {
    auto more = db::query_bool(conn,
                               std::string("SELECT EXISTS (SELECT 1 FROM ") + table +
                                   " WHERE id = ? AND (uid IS NOT ? OR dirty = 1 OR deleted = 1 OR etag IS NOT ?))",
                               id, uid, etag);
    if (!more) return std::unexpected(more.error());
    if (*more) return true;
  }
  return false;
}

// Whether the program lists the copy at `target_url` (where an unsettled move of the item in `calendar_id` went) as a
// row of its own in the collection holding it: then it is that row's item, never this one. With `listed_copy` (the
// item's UID and the version of the copy found there), rows that are only that copy as a pass listed it, clean, do not
// count: a pass that ran between another client's move of our copy and ours lists it so.
asio::awaitable<std::expected<bool, std::string>> target_stored_as_row(
    db::pool::PoolHandle pool, const caldav::client::DavCredentials& credentials, std::string calendar_id,
    std::string target_url, std::optional<std::pair<std::string, std::string>> listed_copy = std::nullopt) {
  std::string account_id;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(conn.error().text());
    auto account = db::query_texts(conn->get(), "SELECT account_id FROM calendars WHERE id = ?", calendar_id);
    if (!account) co_return std::unexpected(account.error().text());
    if (account->empty()) co_return false;
    account_id = account->front();
  }
  auto synced = co_await other_synced_calendars(pool, credentials.base_url, account_id, calendar_id);
  if (!synced) co_return std::unexpected(std::string("error.database.query_failed: calendars of ") + account_id);
  const auto collection = caldav::push_machine::collection_holding(target_url, *synced);
  if (!collection) co_return false;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  if (listed_copy) {
    for (const char* table : {"events", "todos"}) {
      auto rows = RowsByMember::load(conn->get(), table, *collection);
      if (!rows) co_return std::unexpected(rows.error().text());
      auto more = more_than_listed_copy(conn->get(), table, rows->at(target_url), listed_copy->first, listed_copy->second);
      if (!more) co_return std::unexpected(more.error().text());
      if (*more) co_return true;
    }
    co_return false;
  }
  auto stored = stored_as_row(conn->get(), *collection, target_url);
  if (!stored) co_return std::unexpected(stored.error().text());
  co_return *stored;
}

// A MOVE refused because the target already holds a resource of that name. When that resource holds the very text the
// source holds (another client moved a create of ours there whose answer never came, and our resend put the item back
// at the source) and no row of the program stands for it, the item is where the user wants it: the source copy,
// deleted under the version it was read with, goes, and the move ends on the target's copy; a row a pass made of that
// copy in the meantime, clean at its version, is the same item and gives way to the moved rows. Only the same text: a
// target holding an older text of ours would cost the newer one the source holds. Anything else refuses the move as
// the server did (`refused`), leaving both places as they are.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> join_own_copy_at_target(
    const caldav::client::SimpleWebDav& dav, const SharedMoveArgs& args, std::string source_url, std::string refused) {
  const auto whole_item = [&](const std::expected<caldav::client::GetAnswer, std::string>& got) {
    return got && got->status >= 200 && got->status <= 299 && got->etag && holds_item(got->body, args.uid);
  };
  auto copy = co_await dav.get_with_etag(args.target_url);
  if (!whole_item(copy)) co_return std::unexpected(refused);
  auto at_source = co_await dav.get_with_etag(source_url);
  if (!whole_item(at_source)) co_return std::unexpected(refused);
  using caldav::push_machine::compared_lines;
  constexpr auto kind = caldav::push_machine::TextKind::calendar;
  if (compared_lines(copy->body, kind) != compared_lines(at_source->body, kind)) co_return std::unexpected(refused);
  auto listed = co_await target_stored_as_row(args.pool, args.credentials, args.calendar_id, args.target_url,
                                              std::make_pair(args.uid, *copy->etag));
  if (!listed || *listed) co_return std::unexpected(refused);
  auto deleted = co_await dav.delete_resource(source_url, at_source->etag);
  if (!deleted) {
    logging::warn(kLog, "[move] 대상의 같은 사본 옆 원본 삭제 실패 — 이동 거절: source={} err={}", source_url,
                  deleted.error().text);
    co_return std::unexpected(refused);
  }
  logging::info(kLog, "[move] 대상에 이미 같은 사본 — 원본 삭제로 이동 마침: source={} target={}", source_url,
                args.target_url);
  co_return std::move(copy->etag);
}

}  // namespace

asio::awaitable<std::vector<std::string>> unanswered_texts_of(db::pool::PoolHandle pool, std::string calendar_id,
                                                              std::string uid) {
  const auto key = co_await item_put_key(pool, std::move(calendar_id), std::move(uid));
  auto texts = co_await caldav::unanswered_put::kept(pool, key);
  co_return texts;
}

asio::awaitable<std::expected<SharedMove, std::string>> move_out_of_shared_resource(SharedMoveArgs args) {
  // The source is written again without the item: it takes its turn with the other UIDs' writes there, and goes over
  // the version the last of them left, which a write of theirs waiting behind it then goes over in turn (sent beside
  // it under the same version, either would meet the other as another client's copy). The parts are read once the
  // turn is ours, so that the source keeps what the write before it carried.
  auto turn = co_await storage::take_shared_write_turn(args.pool, args.calendar_id, args.stored_url, args.uid);
  auto in_place = co_await unsent_sharers_server_parts(
      args.pool, args.credentials, args.calendar_id, args.stored_url,
      caldav::client::resolve_full_url(args.credentials.base_url, args.stored_url), args.uid);
  if (!in_place) co_return std::unexpected(std::move(in_place.error().text));
  auto rest = co_await storage::resource_text_without(args.pool, args.calendar_id, args.stored_url, args.uid,
                                                      std::move(in_place->parts));
  if (!rest) co_return std::unexpected(rest.error());
  if (!*rest) co_return SharedMove{NotShared{}};
  auto own = co_await read_own_part(args.pool, args.calendar_id, args.stored_url, args.uid);
  if (!own) co_return std::unexpected(own.error());
  if (!*own) co_return SharedMove{NotShared{}};
  // Without the version the rows were read from, writing the source again could overwrite what the server took since.
  if (!(*own)->etag)
    co_return std::unexpected("error.calendar.move_source_version_unknown: 412 Precondition Failed (no ETag) url=" +
                              args.stored_url);

  caldav::client::SimpleWebDav dav(args.credentials.email, args.credentials.auth, current_transport()->requests);
  const std::string source_url = caldav::client::resolve_full_url(args.credentials.base_url, args.stored_url);
  const std::string version = turn.over(*(*own)->etag);
  SourceStep rewrite_source = [&dav, source_url, version, rest_text = std::move(**rest)]()
      -> asio::awaitable<caldav::client::EtagResult> {
    auto rewritten = co_await dav.put_update(source_url, rest_text, kIcs, version);
    co_return rewritten;
  };
  auto copied = co_await copy_then_source_step(dav, args, (*own)->text, source_url, std::move(rewrite_source));
  if (!copied) co_return std::unexpected(copied.error());
  turn.wrote(version, copied->source_etag);
  // The others stay where they were, at the resource's new version.
  auto shared = co_await storage::share_resource_etag(args.pool, args.calendar_id, args.stored_url, args.uid,
                                                      copied->source_etag, version);
  turn.release();
  if (!shared)
    logging::warn(kLog, "[move] 남은 행 etag 갱신 실패 — 다음 pull 이 수렴: {}", shared.error());
  logging::info(kLog, "[move] 공유 리소스에서 분리 이동: source={} target={}", source_url, args.target_url);
  co_return SharedMove{MovedOut{copied->target_etag}};
}

namespace {

// `left_unsettled`: set when the server may hold the item at the target though the move failed.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> carry_to_target(SharedMoveArgs args,
                                                                                        bool& left_unsettled) {
  auto split = co_await move_out_of_shared_resource(args);
  if (!split) co_return std::unexpected(std::move(split.error()));
  if (auto* moved_out = std::get_if<MovedOut>(&*split)) co_return std::move(moved_out->target_etag);
  caldav::client::SimpleWebDav dav(args.credentials.email, args.credentials.auth, current_transport()->requests);
  const std::string source_url = caldav::client::resolve_full_url(args.credentials.base_url, args.stored_url);
  auto moved = co_await dav.move_resource(source_url, args.target_url);
  using Kind = caldav::client::MoveAnswer::Kind;
  if (moved.kind == Kind::moved) co_return std::move(moved.etag);
  if (moved.kind == Kind::refused && moved.status == 412) {
    auto joined = co_await join_own_copy_at_target(dav, args, source_url, std::move(moved.error));
    co_return joined;
  }
  if (moved.kind == Kind::refused) co_return std::unexpected(std::move(moved.error));
  if (moved.kind == Kind::uncertain) {
    auto settled = co_await settle_uncertain_move(dav, args, source_url, std::move(moved), left_unsettled);
    co_return settled;
  }
  logging::info(kLog, "[move] 서버가 MOVE 를 거절 — 복사 후 삭제로: {}", moved.error);
  auto copied = co_await move_by_copy(dav, args, source_url);
  co_return copied;
}

}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, std::string>> move_item_on_server(SharedMoveArgs args) {
  // A pass may list the source while the move is on its way (its answer held back, or lost to a kill): the item is
  // gone from there, and without a note of where it went its rows would go for stale, and another client's copy of
  // its UID at the target would stand in for it. Noted as a move not yet settled, the pass looks at the target and
  // places the rows there; the move's answer, or a pass that finds it never landed, settles it. A move that failed
  // leaves the note as it found it, unless the server may hold the item at this target now.
  auto earlier = co_await storage::unsettled_move_target(args.pool, args.calendar_id, args.uid);
  if (!earlier) co_return std::unexpected("error.database.query_failed: " + earlier.error());
  auto noted = co_await storage::record_unsettled_move(args.pool, args.calendar_id, args.uid, args.target_url);
  if (!noted) co_return std::unexpected("error.database.query_failed: " + noted.error());
  bool left_unsettled = false;
  auto moved = co_await carry_to_target(args, left_unsettled);
  if (!moved && !left_unsettled) {
    storage::StoreResult<void> restored;
    if (*earlier)
      restored = co_await storage::record_unsettled_move(args.pool, args.calendar_id, args.uid, **earlier);
    else
      restored = co_await storage::forget_unsettled_move(args.pool, args.calendar_id, args.uid);
    if (!restored) logging::warn(kLog, "[move] 이동 기록 되돌림 실패: uid={} err={}", args.uid, restored.error());
  }
  co_return moved;
}

asio::awaitable<SourceLook> source_holds_rows_version(SharedMoveArgs args) {
  SourceLook look;
  auto own = co_await read_own_part(args.pool, args.calendar_id, args.stored_url, args.uid);
  if (!own || !*own || !(*own)->etag) co_return look;
  caldav::client::SimpleWebDav dav(args.credentials.email, args.credentials.auth, current_transport()->requests);
  auto read = co_await dav.read_copy(caldav::client::resolve_full_url(args.credentials.base_url, args.stored_url));
  if (read.kind != caldav::push_machine::CopyRead::Kind::whole || read.etag != (*own)->etag) co_return look;
  look.copy = storage::MovedCopy::known_ours;
  look.version = std::move(read.etag);
  look.text = std::move(read.body);
  co_return look;
}

asio::awaitable<storage::MovedCopy> moved_copy_as_checked(SharedMoveArgs args, SourceLook look,
                                                          std::optional<std::string>& etag) {
  // Moved out of a resource other items share: the item's own part put at the target is our text, under the ETag its
  // PUT answered, and the source's rewrite went over the version our rows stand on, whatever the look before the
  // move's turn saw there (a write of ours for another item of the resource may have moved it on since).
  auto rest = co_await storage::resource_text_without(args.pool, args.calendar_id, args.stored_url, args.uid);
  if (!rest) co_return storage::MovedCopy::unknown;
  if (*rest) co_return storage::MovedCopy::known_ours;
  if (look.copy != storage::MovedCopy::known_ours) co_return storage::MovedCopy::unknown;
  // The server kept the version the look found: no other write came between them.
  if (etag == look.version) co_return look.copy;
  // Another ETag, or none: the server tagged the copy anew, or another client wrote the source after the look and the
  // MOVE took that copy along. Only a read of the copy there tells which: the text the look read, as the server
  // holds it (a server may set its own PRODID where the copy lands), is the copy the rows stand on.
  caldav::client::SimpleWebDav dav(args.credentials.email, args.credentials.auth, current_transport()->requests);
  auto read = co_await dav.read_copy(args.target_url);
  using caldav::push_machine::compared_lines;
  constexpr auto kind = caldav::push_machine::TextKind::calendar;
  const bool same = read.kind == caldav::push_machine::CopyRead::Kind::whole && read.etag &&
                    compared_lines(read.body, kind) == compared_lines(look.text, kind);
  if (!same) {
    logging::info(kLog, "[move] 이동한 사본이 살펴본 본문이 아님 — 행은 만든 버전 그대로: uid={} target={}", args.uid,
                  args.target_url);
    co_return storage::MovedCopy::unknown;
  }
  etag = read.etag;
  co_return look.copy;
}

asio::awaitable<caldav::client::DoneResult> delete_where_moved(db::pool::PoolHandle pool,
                                                               caldav::client::DavCredentials credentials,
                                                               std::string calendar_id, std::string uid,
                                                               std::optional<caldav::errors::DavFailure> at_old) {
  using caldav::errors::no_answer;
  auto target = co_await storage::unsettled_move_target(pool, calendar_id, uid);
  if (!target) co_return std::unexpected(no_answer("error.database.query_failed: " + target.error()));
  // No move of ours left unsettled: the old address's answer stands (a 404 is done, whoever removed the item).
  if (!*target) co_return as_at_old(at_old);
  const std::string target_url = **target;
  auto listed = co_await target_stored_as_row(pool, credentials, calendar_id, target_url);
  if (!listed) co_return std::unexpected(no_answer("error.database.query_failed: " + listed.error()));
  if (*listed) {
    logging::info(kLog, "[move] 확인 못 한 이동의 대상이 다른 행으로 목록에 있음 — 그 항목은 건드리지 않음: uid={} target={}", uid,
                  target_url);
    auto forgot = co_await storage::forget_unsettled_move(pool, calendar_id, uid);
    if (!forgot) logging::warn(kLog, "[move] 이동 기록 삭제 실패: uid={} err={}", uid, forgot.error());
    co_return as_at_old(at_old);
  }
  caldav::client::SimpleWebDav dav(credentials.email, credentials.auth, current_transport()->requests);
  auto copy = co_await dav.get_with_etag(target_url);
  if (!copy || (copy->status != 404 && (copy->status < 200 || copy->status > 299))) {
    const std::string why = copy ? "HTTP " + caldav::errors::status_text(copy->status) : copy.error();
    logging::warn(kLog, "[move] 확인 못 한 이동의 대상 읽기 실패 — 삭제 보류: uid={} target={} err={}", uid, target_url, why);
    co_return std::unexpected(no_answer("error.network.request_failed: GET " + why + " (the item's unsettled move to " +
                                        target_url + ")"));
  }
  auto versions = co_await item_versions(pool, calendar_id, uid);
  if (!versions) co_return std::unexpected(no_answer("error.database.query_failed: " + versions.error()));
  const bool ours = copy->status != 404 && holds_item(copy->body, uid) && is_items_copy(*versions, *copy);
  if (!ours) {
    logging::info(kLog, "[move] 확인 못 한 이동의 대상에 우리 사본 없음 — 옛 위치의 응답대로: uid={} target={} status={}", uid,
                  target_url, copy->status);
    // Something lives where our move sent the item: the item itself, carrying another client's newer version. It is
    // not deleted unread, and the delete is not done either: it gives way as to any copy of another client's. The
    // record stays, so that the next pull places the rows given back where the item is (at the old address they
    // would stand on nothing, held there by any copy of its UID the other client left behind).
    if (copy->status != 404)
      co_return std::unexpected(caldav::errors::DavFailure{
          412, "error.network.request_failed: DELETE 412 Precondition Failed (another client's copy where the item "
               "moved) url=" + target_url});
    auto forgot = co_await storage::forget_unsettled_move(pool, calendar_id, uid);
    if (!forgot) logging::warn(kLog, "[move] 이동 기록 삭제 실패: uid={} err={}", uid, forgot.error());
    co_return as_at_old(at_old);
  }
  auto deleted = co_await dav.delete_resource(target_url, copy->etag);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  logging::info(kLog, "[move] 확인 못 한 이동의 대상에서 삭제: uid={} target={}", uid, target_url);
  auto forgot = co_await storage::forget_unsettled_move(pool, calendar_id, uid);
  if (!forgot) logging::warn(kLog, "[move] 이동 기록 삭제 실패: uid={} err={}", uid, forgot.error());
  co_return caldav::client::DoneResult{};
}

}  // namespace brimlet::calendar::sync
