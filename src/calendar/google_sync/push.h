#pragma once
// The push of one dirty event row to its Google calendar: a delete, an insert under an id derived from the local
// uid (so that a lost answer is found again as 409), or a patch; the answer's ETag is stamped only while the row
// is as the push found it, and a guest's refused edit gives way to the server's copy.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "calendar/google_sync/client.h"
#include "calendar/google_sync/store_calls.h"
#include "calendar/models.h"

namespace brimlet::calendar::google_sync {

// The id proposed to Google for a new master or single event: the uid without "-", lower-cased, when it is 5 to
// 1024 base32hex digits; none for exception rows.
std::optional<std::string> derived_client_id(std::string_view uid, bool has_recurrence_id);

// An insert's or a patch's answer is taken only as the event written: an id (`written`, when the request named
// one) and an etag. Anything else is a parse failure and the row stays dirty.
std::expected<void, gmail::GmailError> check_written_event(const gmail::calendar::models::GEvent& answer,
                                                           const std::optional<std::string>& written);

asio::awaitable<GResult<void>> push_one(db::pool::PoolHandle pool, const GoogleCalendarClient& client,
                                        models::Event row, std::string google_calendar_id, std::string account_email);

asio::awaitable<GResult<void>> reconverge_forbidden_edit(db::pool::PoolHandle pool, const GoogleCalendarClient& client,
                                                         std::string google_calendar_id, std::string google_event_id,
                                                         models::Event row);

// One occurrence of a series as a patch of its Google instance.
asio::awaitable<GResult<void>> push_one_exception(db::pool::PoolHandle pool, const GoogleCalendarClient& client,
                                                  std::string google_calendar_id, models::Event row, bool self,
                                                  std::string account_email);
// The instance of `master_id` whose original start is `recurrence_id`; none within 40 pages of instances.
asio::awaitable<GResult<std::optional<std::string>>> resolve_exception_instance_id(
    const GoogleCalendarClient& client, std::string google_calendar_id, std::string master_id,
    std::string recurrence_id, std::optional<std::string> series_zone);

}  // namespace brimlet::calendar::google_sync
