#include "mail/reading/calendar_side.h"

#include <mutex>

namespace brimlet::mail::reading {
namespace {

// Answers with an error even where the interface allows an empty optional, because an empty result
// would read as "no such event" or "zone unknown" instead of "could not look".
class UnavailableCalendarSide final : public CalendarSide {
 public:
  std::expected<std::optional<ParsedEvent>, std::string> parse_vevent(std::string_view) override {
    return std::unexpected(std::string("calendar file reader not available"));
  }
  std::expected<std::optional<std::string>, std::string> zone_to_utc(std::string_view, std::string_view) override {
    return std::unexpected(std::string("time zone conversion not available"));
  }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> find_master_event_id_by_uid(
      db::pool::PoolHandle, std::string, std::string) override {
    co_return std::unexpected(std::string("calendar store not available"));
  }
  asio::awaitable<std::expected<void, error::IpcError>> respond_partstat_all(
      db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string, std::string, std::string,
      std::optional<std::string>) override {
    co_return std::unexpected(
        error::IpcError::network_with_detail("error.calendar.rsvp_send_failed", "CalDAV answers not available"));
  }
  asio::awaitable<std::expected<void, error::IpcError>> respond_partstat_by_uid_remote(
      db::pool::PoolHandle, std::optional<platform::AppHandle>, std::string, std::string, std::string,
      std::optional<std::string>) override {
    co_return std::unexpected(
        error::IpcError::network_with_detail("error.calendar.rsvp_send_failed", "CalDAV answers not available"));
  }
  // The follow-up is dropped without being awaited, so nothing planned for an accepted answer
  // happens.
  asio::awaitable<std::expected<void, error::IpcError>> respond_by_ical_uid(db::pool::PoolHandle,
                                                                        std::optional<platform::AppHandle>,
                                                                        GoogleInviteAnswer, FollowUp) override {
    co_return std::unexpected(
        error::IpcError::network_with_detail("error.calendar.rsvp_send_failed", "Google Calendar answers not available"));
  }
};

std::mutex& side_mutex() {
  static std::mutex m;
  return m;
}
// Hands out the slot itself, not a copy, so `side_mutex` must be held for as long as the reference
// is used.
std::shared_ptr<CalendarSide>& side_slot() {
  static std::shared_ptr<CalendarSide> slot = std::make_shared<UnavailableCalendarSide>();
  return slot;
}

}  // namespace

void install_calendar_side(std::shared_ptr<CalendarSide> side) {
  std::lock_guard lock(side_mutex());
  // Replacing null with a fresh default keeps the slot non-null, which lets callers use the
  // installed pointer without a check.
  side_slot() = side ? std::move(side) : std::make_shared<UnavailableCalendarSide>();
}

std::shared_ptr<CalendarSide> installed_calendar_side() {
  std::lock_guard lock(side_mutex());
  // The returned copy is made before the lock is released.
  return side_slot();
}

}  // namespace brimlet::mail::reading
