/*
 * Answers the invitation code's calendar questions from local means: it parses a VEVENT, turns a
 * zoned time into UTC and looks up a master event by UID. Sending a reply is not done here; the
 * three respond calls go to the side that was installed when the object was made. In the parsing
 * and zone answers, an empty optional inside a success means the input could not be used.
 */
#include "commands/calendar_side.h"

#include "caldav/ical/event_reader.h"
#include "calendar/exceptions.h"
#include "calendar/recur_text/parse.h"

namespace brimlet::commands {

namespace reading = brimlet::mail::reading;
namespace {

using reading::CalendarSide;

// Wraps the failing default: the calls the store answers are overridden, the rest are passed through to it.
class CalendarStoreSide final : public CalendarSide {
 public:
  // `missing` must not be null: the respond calls dereference it without a check.
  explicit CalendarStoreSide(std::shared_ptr<CalendarSide> missing) : missing_(std::move(missing)) {}

  std::expected<std::optional<reading::ParsedEvent>, std::string> parse_vevent(std::string_view text) override {
    auto parsed = caldav::ical::parse_vevent(text);
    // The error branch is not used: text that does not parse is a success without an event.
    if (!parsed) return std::optional<reading::ParsedEvent>();
    // The fields are moved out of `parsed`, which is not read again once its value has been taken.
    reading::ParsedEvent out;
    out.uid = std::move(parsed->uid);
    out.summary = std::move(parsed->summary);
    out.dt_start = std::move(parsed->dtstart);
    out.dt_end = std::move(parsed->dtend);
    out.start_tzid = std::move(parsed->event_timezone);
    out.all_day = parsed->all_day;
    out.location = std::move(parsed->location);
    out.organizer_email = std::move(parsed->organizer);
    out.organizer_cn = std::move(parsed->organizer_cn);
    out.rrule = std::move(parsed->rrule);
    // Without a SEQUENCE the field keeps the default that ParsedEvent gives it.
    if (parsed->sequence) out.sequence = *parsed->sequence;
    out.recurrence_id = std::move(parsed->recurrence_id);
    out.attendees.reserve(parsed->attendees.size());
    for (auto& a : parsed->attendees) out.attendees.push_back({std::move(a.email), std::move(a.partstat)});
    return std::optional<reading::ParsedEvent>(std::move(out));
  }

  std::expected<std::optional<std::string>, std::string> zone_to_utc(std::string_view local,
                                                                    std::string_view tzid) override {
    // A trailing Z already marks UTC, so "20240305T090000Z" comes back as it is and `tzid` is not
    // looked at.
    if (local.ends_with('Z')) return std::optional<std::string>(std::string(local));
    const std::string converted = calendar::recur_text::parse::convert_to_utc(local, std::string(tzid));
    // The conversion gives the text back unchanged when the zone or the time cannot be read.
    if (converted == local) return std::optional<std::string>();
    return std::optional<std::string>(converted);
  }

  asio::awaitable<std::expected<std::optional<std::string>, std::string>> find_master_event_id_by_uid(
      db::pool::PoolHandle pool, std::string account_id, std::string uid) override {
    // The store's outcome is passed on untouched, so the caller sees a failed lookup and a UID
    // without a master as different results.
    auto found = co_await calendar::storage::find_master_event_id_by_uid(pool, account_id, uid);
    co_return found;
  }

  asio::awaitable<std::expected<void, error::IpcError>> respond_partstat_all(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id, std::string event_id,
      std::string partstat, std::optional<std::string> comment) override {
    // The awaited call runs on the wrapped side, so this object, which shares its ownership, has
    // to stay alive until the await ends.
    auto done = co_await missing_->respond_partstat_all(pool, app, account_id, event_id, partstat, comment);
    co_return done;
  }
  asio::awaitable<std::expected<void, error::IpcError>> respond_partstat_by_uid_remote(
      db::pool::PoolHandle pool, std::optional<platform::AppHandle> app, std::string account_id, std::string uid,
      std::string partstat, std::optional<std::string> comment) override {
    auto done = co_await missing_->respond_partstat_by_uid_remote(pool, app, account_id, uid, partstat, comment);
    co_return done;
  }
  asio::awaitable<std::expected<void, error::IpcError>> respond_by_ical_uid(db::pool::PoolHandle pool,
                                                                        std::optional<platform::AppHandle> app,
                                                                        reading::GoogleInviteAnswer answer,
                                                                        reading::FollowUp follow_up) override {
    auto done = co_await missing_->respond_by_ical_uid(pool, app, std::move(answer), std::move(follow_up));
    co_return done;
  }

 private:
  std::shared_ptr<CalendarSide> missing_;
};

}  // namespace

std::shared_ptr<reading::CalendarSide> calendar_store_side() {
  // The installed side is read once, here. An object already made keeps the side it wrapped even
  // if another is installed later.
  return std::make_shared<CalendarStoreSide>(reading::installed_calendar_side());
}

}  // namespace brimlet::commands
