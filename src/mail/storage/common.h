#pragma once
// Small helpers shared by the store's writers: failures, the stored time format, fresh ids, IN-list placeholders and
// the process-wide save-phase timers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/rfc3339.h"

namespace brimlet::db {
struct DbError;
}

namespace brimlet::mail::storage {

// A database failure as the store's writers pass it on: its text.
std::unexpected<std::string> fail(const db::DbError& e);

// Now as stored: UTC RFC 3339 with "+00:00", fractional seconds only when not zero.
std::string now_text();
// Any instant in the same stored form (texts of this form compare as their instants do).
std::string time_text(std::chrono::system_clock::time_point when);
// A parsed text's instant, in any year a text can name, with every digit of its fraction.
std::string time_text(const config::rfc3339::Parts& at);

// The same instant in UTC in the stored form; text that is not RFC 3339 (an RFC 5322 date, say) is kept as it is.
std::optional<std::string> normalize_date_utc(const std::optional<std::string>& text);

// A UUID v4 in hyphenated lower case.
std::string new_id();

// n "?" joined by ", " ("" for 0).
std::string bind_placeholders(std::size_t n);

// Microseconds spent by the IMAP save in thread resolution, search-index inserts and thread merges; the header
// batch saver zeroes and reads them around a batch.
inline std::atomic<std::uint64_t> SAVE_PHASE_THREAD_US{0};
inline std::atomic<std::uint64_t> SAVE_PHASE_FTS_US{0};
inline std::atomic<std::uint64_t> SAVE_PHASE_MERGE_US{0};

}  // namespace brimlet::mail::storage
