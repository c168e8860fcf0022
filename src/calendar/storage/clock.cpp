#include "calendar/storage/clock.h"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <array>
#include <cerrno>
#include <cstring>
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

std::string in_flight_mark_text(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  return config::rfc3339::format_utc(instant, true, 6);
}

std::string in_flight_mark_now() { return in_flight_mark_text(now()); }

void set_clock(Clock clock) {
  std::lock_guard lock(clock_mutex);
  clock_override = std::move(clock);
}

namespace {

// Random bytes for row ids, drawn from the kernel a few hundred at a time: a first sync saves one row an event,
// and libuuid's generator makes several system calls for every id.
class RowIdRandom {
 public:
  bool fill(unsigned char* out, std::size_t n) {
    if (used_ + n > buffer_.size()) {
      std::size_t got = 0;
      while (got < buffer_.size()) {
        const auto r = ::getrandom(buffer_.data() + got, buffer_.size() - got, 0);
        if (r <= 0) {
          if (r < 0 && errno == EINTR) continue;
          return false;
        }
        got += static_cast<std::size_t>(r);
      }
      used_ = 0;
    }
    std::memcpy(out, buffer_.data() + used_, n);
    // Bytes handed out are not kept behind.
    std::memset(buffer_.data() + used_, 0, n);
    used_ += n;
    return true;
  }

 private:
  std::array<unsigned char, 512> buffer_{};
  std::size_t used_ = 512;
};

}  // namespace

std::string new_row_id() {
  thread_local RowIdRandom random;
  uuid_t raw;
  if (random.fill(raw, sizeof raw)) {
    raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);  // version 4
    raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  } else {
    uuid_generate_random(raw);
  }
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

}  // namespace brimlet::calendar::storage
