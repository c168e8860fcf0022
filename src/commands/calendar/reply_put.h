#pragma once
// The server write of an attendee's answer on a CalDAV calendar: the whole resource (master and exceptions) built
// from the stored rows with the user's new participation status, sent under the known ETag within 20 seconds. When
// another client changed the resource first (412), the answer is applied to the server's current copy and written
// once more under its ETag, so that nobody's newer edit is overwritten with the stale local text.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caldav/ical/records.h"
#include "calendar/models.h"
#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::commands::calendar {

// What is answered: the whole series (no recurrence id) or one occurrence.
struct ReplyAnswer {
  caldav::ical::PartstatValue partstat = caldav::ical::PartstatValue::ACCEPTED;
  std::optional<std::string> recurrence_id;
  // The series' answer also answers the occurrences the user has not answered.
  bool unanswered_occurrences = false;
};

struct ReplyPutResult {
  std::optional<std::string> etag;  // the server's ETag after the write, when known
  // The answer went onto the server's newer copy: the local rows lag behind it and must not claim its ETag, so that
  // the next sync brings that copy in.
  bool server_copy_answered = false;
  // The resource text the server took: what every row of the resource holds once it claims the ETag, so that a
  // later edit of the series is laid over the answer, not over the text before it.
  std::string text;
  // When the answer went onto the server's newer copy: the version the server's answer to that write named for
  // `text` (none when it named none), and the account's DAV base the rows' address is relative to. With both, the
  // rows take that copy as a pull would store it.
  std::optional<std::string> copy_etag{};
  std::string base_url{};
  // The item was gone from its address and the answer followed it where another client moved it: the calendar and
  // address (as stored) its rows now stand at.
  std::optional<std::pair<std::string, std::string>> moved{};
  // The version the write that landed went over (its If-Match; none for a create): a pull that stored that very
  // version while the answer was on its way wrote nothing the answer did not carry.
  std::optional<std::string> went_over{};

  // The version the rows claim with the answer: the write's own; after an answer laid over another client's newer
  // copy, none (the next sync brings that copy). An answer over a text of ours goes as the rows make it, its own write.
  std::optional<std::string> claimed_etag() const { return server_copy_answered ? std::nullopt : etag; }
};

caldav::ical::ParsedEvent db_event_to_parsed_event(const brimlet::calendar::models::Event& row);

// NETWORK "error.calendar.rsvp_send_failed" with the failure as detail on every failure.
asio::awaitable<std::expected<ReplyPutResult, error::IpcError>> reply_put_awaited(
    db::pool::PoolHandle pool, std::string account_id, brimlet::calendar::models::Event master,
    std::vector<brimlet::calendar::models::Event> exceptions, std::string own_address,
    std::optional<std::string> comment, ReplyAnswer answer);
asio::awaitable<std::expected<ReplyPutResult, std::string>> perform_caldav_reply_put(
    db::pool::PoolHandle pool, std::string account_id, brimlet::calendar::models::Event master,
    std::vector<brimlet::calendar::models::Event> exceptions, std::string own_address,
    std::optional<std::string> comment, ReplyAnswer answer);

// An occurrence's start moved by the master's duration, in "%Y-%m-%dT%H:%M:%S" ("Z" appended when asked); none when
// a text is no date-time or the sum leaves the years 1 to 9999.
std::optional<std::string> start_plus_master_duration(std::string_view master_start, std::string_view master_end,
                                                      std::string_view start, bool utc);

// The answer applied to a server copy of the resource: the user's entry in the master (whole series) or in the
// occurrence's VEVENT, made from the master when the copy has none. The resource text, or a failure text.
std::expected<std::string, std::string> answer_server_copy(
    std::string_view server_text, std::string_view own_address, const ReplyAnswer& answer,
    const std::optional<std::string>& comment, const std::optional<caldav::ical::CalendarAddress>& organizer,
    const std::optional<caldav::ical::CalendarAddress>& author);

}  // namespace brimlet::commands::calendar
