#pragma once
// What a move of an event or todo between calendars must wait for or do first (a push in flight, a pending push),
// the clean-up of stale rows at the target, the re-homing of a series' exceptions, and the attendee-copy test.
#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "calendar/models.h"
#include "calendar/storage/identity.h"
#include "calendar/storage/push_state.h"
#include "db/pool.h"

namespace brimlet::db {
class Connection;
}

namespace brimlet::calendar::storage {

struct MoveInFlight {};
struct MoveClean {};
template <typename Pending>
using MovePushState = std::variant<MoveInFlight, Pending, MoveClean>;

asio::awaitable<StoreResult<MovePushState<PendingPushEvent>>> event_move_push_state(db::pool::PoolHandle pool,
                                                                                  std::string account_id,
                                                                                  std::string calendar_id,
                                                                                  std::string uid,
                                                                                  std::chrono::sys_seconds now);
asio::awaitable<StoreResult<MovePushState<PendingPushTodo>>> todo_move_push_state(db::pool::PoolHandle pool,
                                                                                std::string account_id,
                                                                                std::string todo_id,
                                                                                std::chrono::sys_seconds now);
enum class ItemKind { event, todo };
StoreResult<std::int64_t> delete_stale_rows_at_move_target(db::Connection& conn, const std::string& target_calendar_id,
                                                           const std::string& uid, ItemKind kind);
// What the copy now at the target is known to be. A MOVE (or the server's copy put at the target) takes whatever
// the server held at the source, which may be another client's newer copy: its ETag names that copy, not the one
// the rows were made from. Only a copy we wrote, or one read and found to be the edit's base or our unanswered
// text, is known.
enum class MovedCopy { unknown, known_ours };
// The rows of a resource the server now holds at the target take its calendar and URL. Of a copy known to be ours
// they take its ETag too: they are what the server acknowledged, so they are clean and the next pull takes another
// client's change to any of them; a row edited while the move was on the wire keeps its edit unsent (no ETag, the
// moved resource's as the one it was based on). Of an unknown copy every row keeps the version it was made from,
// so that an unsent edit is never sent over another client's copy under the ETag the move answered, and a pull
// takes that copy of a clean row. A tombstone stays a pending delete. The item's move is settled now: an unsettled
// one kept for its old place goes. The number of rows written.
StoreResult<std::int64_t> rehome_moved_rows(db::Connection& conn, ItemKind kind, const std::string& source_calendar_id,
                                            const std::string& uid, const std::string& target_calendar_id,
                                            const std::string& target_url, const std::optional<std::string>& etag,
                                            MovedCopy moved);
// Whether the user's delete of the item in the calendar is on its way now (its tombstone marked in flight within its
// grace).
StoreResult<bool> delete_in_flight_on(db::Connection& conn, ItemKind kind, const std::string& calendar_id,
                                      const std::string& uid, std::chrono::sys_seconds now);
// Whether the calendar holds any row of the item (a tombstone too).
StoreResult<bool> holds_rows_of(db::Connection& conn, ItemKind kind, const std::string& calendar_id,
                                const std::string& uid);
// The rows of the item in the source take the copy at the target as `rehome_moved_rows` says, the rows a pull of
// the target stored for the same UID going first so that the item is listed once. Nothing is written when the source
// holds no row of the item any more: another step took them there while the caller read the server (a pass placing
// the rows of an unsettled move, a push following the item), and the rows at the target are then the item's own,
// never to be cleared as stale. None then, else the number of rows written. Runs in the caller's transaction.
StoreResult<std::optional<std::int64_t>> take_rows_to_move_target(db::Connection& conn, ItemKind kind,
                                                                  const std::string& source_calendar_id,
                                                                  const std::string& uid,
                                                                  const std::string& target_calendar_id,
                                                                  const std::string& target_url,
                                                                  const std::optional<std::string>& etag,
                                                                  MovedCopy moved);
// A move the server may have carried out though neither its answer nor a look at both places could tell: the rows
// keep their old address, and the server may hold the item at `target_url` (full URL). A delete that meets 404 at
// the old address looks there before it counts as done. Kept per item (the calendar its rows are in, its UID) until
// a delete settles it or a move of the item lands (`rehome_moved_rows`).
asio::awaitable<StoreResult<void>> record_unsettled_move(db::pool::PoolHandle pool, std::string calendar_id,
                                                         std::string uid, std::string target_url);
// The target of the item's unsettled move, if one is kept.
asio::awaitable<StoreResult<std::optional<std::string>>> unsettled_move_target(db::pool::PoolHandle pool,
                                                                               std::string calendar_id,
                                                                               std::string uid);
// Every unsettled move of the calendar's items: (UID, target URL).
asio::awaitable<StoreResult<std::vector<std::pair<std::string, std::string>>>> unsettled_moves_of(
    db::pool::PoolHandle pool, std::string calendar_id);
asio::awaitable<StoreResult<void>> forget_unsettled_move(db::pool::PoolHandle pool, std::string calendar_id,
                                                         std::string uid);
// A pull that ran while a move was on its way at Google may already have stored the moved item at the target under
// its new id: that row is the very copy the move made, so it goes and the moved row (whose id the windows hold)
// takes its place. False when the moved row itself is gone meanwhile (a pull of the source removed it): the pulled
// copy then stands for it and stays. Runs in the caller's transaction, before the moved row is rewritten.
StoreResult<bool> clear_target_for_moved_row(db::Connection& conn, ItemKind kind, const std::string& row_id,
                                             const std::string& target_calendar_id, const std::string& new_uid);
StoreResult<std::int64_t> remap_sibling_exceptions_for_move(db::Connection& conn, const std::string& target_calendar_id,
                                                            const std::string& target_uid,
                                                            const std::string& source_calendar_id,
                                                            const std::string& source_uid, const std::string& master_id);
bool is_attendee_copy(const CalendarIdentity& identity, const std::optional<std::string>& organizer,
                      const std::vector<models::EventAttendee>& attendees);

}  // namespace brimlet::calendar::storage
