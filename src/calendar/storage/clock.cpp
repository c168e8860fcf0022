#include "calendar/storage/clock.h"

#include <uuid/uuid.h>

#include <mutex>

#include "config/rfc3339.h"

namespace brimlet::calendar::storage {
namespace {
std::mutex clock_mutex;
Clock clock_override;
}  // namespace

std::chrono::sys_time<std::chrono::nanoseconds> now() {
  {
    std::lock_guard lock(clock_mutex);
    if (clock_override) return clock_override();
  }
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string stamp_text(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  const bool whole = instant == std::chrono::floor<std::chrono::seconds>(instant);
  return config::rfc3339::format_utc(instant, false, whole ? 0 : 6);
}

std::string now_text() { return stamp_text(now()); }

void set_clock(Clock clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

std::string new_row_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

}  // namespace brimlet::calendar::storage
