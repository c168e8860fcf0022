#include "mail/reading/calendar_side.h"

#include <mutex>

#include "logging/log.h"

namespace brimlet::mail::reading {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";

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
  asio::awaitable<std::expected<std::vector<CalendarEntry>, std::string>> list_calendars(db::pool::PoolHandle,
                                                                                        std::string) override {
    co_return std::unexpected(std::string("error.calendar.list_failed: calendar store not available"));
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
  asio::awaitable<std::expected<GoogleRsvp, std::string>> respond_by_ical_uid(db::pool::PoolHandle,
                                                                             std::optional<platform::AppHandle>,
                                                                             GoogleRsvpRequest) override {
    co_return std::unexpected(std::string("gmail.service_disabled: Google Calendar client not available"));
  }
  asio::awaitable<void> commit_local(db::pool::PoolHandle, std::string row_id, nlohmann::json, std::string) override {
    logging::warn(kTarget, "[GCal RSVP] 로컬 반영 실패 — 다음 sync 에서 수렴: row={}", row_id);
    co_return;
  }
  void spawn_gmail_push(std::optional<platform::AppHandle>, std::string account_id) override {
    logging::warn(kTarget, "[gmail_push] sync 실패 (dirty 유지, 다음 tick 재시도): account={}", account_id);
  }
};

std::mutex& side_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<CalendarSide>& side_slot() {
  static std::shared_ptr<CalendarSide> slot = std::make_shared<UnavailableCalendarSide>();
  return slot;
}

}  // namespace

void install_calendar_side(std::shared_ptr<CalendarSide> side) {
  std::lock_guard lock(side_mutex());
  side_slot() = side ? std::move(side) : std::make_shared<UnavailableCalendarSide>();
}

std::shared_ptr<CalendarSide> installed_calendar_side() {
  std::lock_guard lock(side_mutex());
  return side_slot();
}

}  // namespace brimlet::mail::reading
