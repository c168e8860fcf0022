#pragma once
// What the invitation commands ask of the calendar side, which lives elsewhere: reading the event of an invitation
// file, converting a zoned time to UTC, finding the account's own stored copy of an event, and delivering an
// attendee's answer over CalDAV or to Google Calendar. One process-wide source is installed by the calendar's
// owner; until then every call fails naming what is missing, never with an invented answer.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"

namespace brimlet::mail::reading {

struct ParsedAttendee {
  std::string email;
  std::optional<std::string> partstat;  // as written in the file
};

struct ParsedEvent {
  std::string uid;  // a fresh UUID when the VEVENT has none
  std::optional<std::string> summary;
  // "YYYY-MM-DD" for an all-day event, otherwise "YYYY-MM-DDTHH:MM:SS" with a trailing "Z" when given in UTC.
  std::string dt_start;
  std::optional<std::string> dt_end;
  std::optional<std::string> start_tzid;
  bool all_day = false;
  std::optional<std::string> location;
  std::optional<std::string> organizer_email, organizer_cn;
  std::optional<std::string> rrule;
  std::optional<std::int64_t> sequence;
  std::optional<std::string> recurrence_id;
  std::vector<ParsedAttendee> attendees;  // file order
};

// An invitation known only from its mail, answered on Google Calendar by its iCalendar UID.
struct GoogleInviteAnswer {
  std::string account_id, uid;
  std::optional<std::string> recurrence_id;  // the occurrence's original start in UTC, for one occurrence
  std::string partstat;                      // "ACCEPTED", "DECLINED" or "TENTATIVE"
  std::optional<std::string> comment;
};
// What the caller does once the server accepted the answer; its outcome is the answer's.
using FollowUp = std::function<asio::awaitable<std::expected<void, error::IpcError>>()>;

class CalendarSide {
 public:
  virtual ~CalendarSide() = default;

  // The first VEVENT of the text; none when there is none. An error only when the parser cannot run.
  virtual std::expected<std::optional<ParsedEvent>, std::string> parse_vevent(std::string_view text) = 0;
  // A local date-time ("YYYY-MM-DDTHH:MM:SS") of the IANA zone as UTC in the same form with a trailing "Z" (a time
  // in a DST gap moved one hour later first); none when the zone does not resolve or the time cannot be converted.
  // An error only when the conversion cannot run at all.
  virtual std::expected<std::optional<std::string>, std::string> zone_to_utc(std::string_view local,
                                                                            std::string_view tzid) = 0;
  // The account's own non-deleted master event of the UID (copies in calendars shared by others do not count).
  virtual asio::awaitable<std::expected<std::optional<std::string>, std::string>> find_master_event_id_by_uid(
      db::pool::PoolHandle pool, std::string account_id, std::string uid) = 0;
  // CalDAV answers of a stored event (master and exceptions) and of one found on the server by UID.
  virtual asio::awaitable<std::expected<void, error::IpcError>> respond_partstat_all(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id, std::string event_id,
      std::string partstat, std::optional<std::string> comment) = 0;
  virtual asio::awaitable<std::expected<void, error::IpcError>> respond_partstat_by_uid_remote(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id, std::string uid,
      std::string partstat, std::optional<std::string> comment) = 0;

  // The Google answer: looked up by UID in the account's writable calendars, answered, the local row (if any)
  // written, then `follow_up` awaited. Refusals and failures as the answer commands report them; `follow_up` then
  // does not run.
  virtual asio::awaitable<std::expected<void, error::IpcError>> respond_by_ical_uid(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, GoogleInviteAnswer answer,
      FollowUp follow_up) = 0;
};

// nullptr puts the failing default back.
void install_calendar_side(std::shared_ptr<CalendarSide> side);
std::shared_ptr<CalendarSide> installed_calendar_side();

}  // namespace brimlet::mail::reading
