#pragma once
// The calendar store's one source of "now": stamps of created_at, updated_at and last_push_at are written by one
// formatter ("+00:00", fractions only when not zero), because compare-and-set writers compare the stored texts;
// an in-flight mark's last_push_at by one of its own, for the row's size. Tests put a clock of their own in.
#include <chrono>
#include <functional>
#include <string>

namespace brimlet::calendar::storage {

using Clock = std::function<std::chrono::sys_time<std::chrono::nanoseconds>()>;

std::chrono::sys_time<std::chrono::nanoseconds> now();
std::string now_text();
// The RFC 3339 text the store writes for an instant.
std::string stamp_text(std::chrono::sys_time<std::chrono::nanoseconds> instant);
// The time of an in-flight mark ("pending"): always to the microsecond, with "Z". A row's push state alternates
// between the mark and the clean state ("ok" and a `stamp_text` time, "+00:00"), and "pending" is as many
// characters longer than "ok" as "+00:00" is than "Z", so both states take the same bytes in the row. SQLite
// rewrites a row whose stored size is unchanged in place, writing only the pages whose bytes changed; a row of a
// series keeps the whole series text in overflow pages, and any change of size frees that chain (zeroed and
// written again, as the cipher forces secure delete) and writes a new one.
std::string in_flight_mark_text(std::chrono::sys_time<std::chrono::nanoseconds> instant);
std::string in_flight_mark_now();
// An empty clock returns to the system clock.
void set_clock(Clock clock);

// A fresh row id: UUID version 4, lower-case hyphenated.
std::string new_row_id();

}  // namespace brimlet::calendar::storage
