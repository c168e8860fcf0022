#pragma once
// What Google calendars and events keep beside the plain CalDAV rows: a calendar's access level, default mark and
// incremental-sync cursor, removal of calendars the server stopped listing, an event's Meet request state, a
// series master's frame, the move of a locally created event onto the server's id, and the alarms and end-zone
// columns. Each statement is its own transaction; guarded writes whose guard fails are no error.
#include <asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "calendar/models.h"
#include "calendar/storage/folders.h"
#include "db/pool.h"

namespace brimlet::calendar::storage {

struct SeriesFrame {
  std::optional<std::string> event_timezone;
  std::string dtstart;
  bool all_day = false;
  friend bool operator==(const SeriesFrame&, const SeriesFrame&) = default;
};

struct ConferenceState {
  std::optional<std::string> conference_json, conference_action, conference_request_id;
  friend bool operator==(const ConferenceState&, const ConferenceState&) = default;
};

asio::awaitable<StoreResult<void>> set_calendar_google_meta(db::pool::PoolHandle pool, std::string calendar_id,
                                                            std::string access_level, bool is_default);
asio::awaitable<StoreResult<void>> update_calendar_sync_token(db::pool::PoolHandle pool, std::string calendar_id,
                                                              std::optional<std::string> token);
// The URLs of the calendars deleted, in row order. An empty listing deletes nothing; a calendar still holding
// unsent rows is kept for a later pass.
asio::awaitable<StoreResult<std::vector<std::string>>> delete_calendars_absent_from_server(
    db::pool::PoolHandle pool, std::string account_id, std::string calendar_type, std::set<std::string> server_urls);
asio::awaitable<StoreResult<void>> delete_events_by_uid(db::pool::PoolHandle pool, std::string calendar_id,
                                                        std::string uid);
asio::awaitable<StoreResult<std::optional<SeriesFrame>>> gmail_series_frame(db::pool::PoolHandle pool,
                                                                            std::string calendar_id, std::string uid);
asio::awaitable<StoreResult<std::optional<std::string>>> get_event_alarms_json(db::pool::PoolHandle pool,
                                                                               std::string event_id);
asio::awaitable<StoreResult<void>> set_event_alarms_json(db::pool::PoolHandle pool, std::string event_id,
                                                         std::optional<std::string> alarms_json);
asio::awaitable<StoreResult<void>> set_event_end_timezone(db::pool::PoolHandle pool, std::string event_id,
                                                          std::optional<std::string> timezone);

// The user asks for a Meet (a repeated ask keeps its request id) or withdraws it; the row becomes dirty.
asio::awaitable<StoreResult<void>> set_event_meet(db::pool::PoolHandle pool, std::string event_id, bool enable);
asio::awaitable<StoreResult<std::optional<ConferenceState>>> event_conference_state(db::pool::PoolHandle pool,
                                                                                    std::string event_id);
// The server's answer to a conference push, written only while the row and its Meet intent are as the push
// found them.
asio::awaitable<StoreResult<void>> acknowledge_conference(db::pool::PoolHandle pool, models::Event pushed,
                                                          std::optional<std::string> answer,
                                                          std::optional<std::string> expected_action,
                                                          std::optional<std::string> expected_request_id);
// Pulled conference data, kept away from rows with an unsent edit or a Meet intent not yet pushed.
asio::awaitable<StoreResult<void>> conference_on_pull(db::pool::PoolHandle pool, std::string event_id,
                                                      std::optional<std::string> pulled);
// After the server created the event: uid and url become its id (the series' other rows follow), the ETag is
// stamped only when the row was not edited since `pushed_updated_at`, and an empty organizer is filled in.
asio::awaitable<StoreResult<void>> remap_inserted_event(db::pool::PoolHandle pool, std::string event_id,
                                                        std::string server_id, std::optional<std::string> etag,
                                                        std::string pushed_updated_at,
                                                        std::optional<std::string> organizer,
                                                        std::optional<std::string> organizer_cn);

// Compact JSON array of the attendees in list order; "[]" when it cannot be written.
std::string attendees_to_json_from_event_attendees(const std::vector<models::EventAttendee>& attendees);

// Whether a conference answer says its create request is still pending.
bool conference_answer_pending(const std::optional<std::string>& answer);

}  // namespace brimlet::calendar::storage
