#pragma once
// Wall time as the backend session reads it (token expiry, grace streaks), replaceable by tests so that
// lifetimes of seconds and streaks of minutes are checked without waiting.
#include <chrono>
#include <cstdint>
#include <functional>

namespace brimlet::auth::rework {

std::chrono::system_clock::time_point wall_now();
// Whole seconds since the Unix epoch of wall_now().
std::int64_t wall_now_seconds();

namespace testing {
// None puts the system clock back.
void set_wall_clock(std::function<std::chrono::system_clock::time_point()> now);
}

}  // namespace brimlet::auth::rework
