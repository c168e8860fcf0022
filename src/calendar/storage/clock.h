#pragma once
// The calendar store's one source of "now": stamps of created_at, updated_at and last_push_at are written by one
// formatter ("+00:00", fractions only when not zero), because compare-and-set writers compare the stored texts.
// Tests put a clock of their own in.
#include <chrono>
#include <functional>
#include <string>

namespace brimlet::calendar::storage {

using Clock = std::function<std::chrono::sys_time<std::chrono::nanoseconds>()>;

std::chrono::sys_time<std::chrono::nanoseconds> now();
std::string now_text();
// The RFC 3339 text the store writes for an instant.
std::string stamp_text(std::chrono::sys_time<std::chrono::nanoseconds> instant);
// An empty clock returns to the system clock.
void set_clock(Clock clock);

// A fresh row id: UUID version 4, lower-case hyphenated.
std::string new_row_id();

}  // namespace brimlet::calendar::storage
