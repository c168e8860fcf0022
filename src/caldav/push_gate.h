#pragma once
// When an unsent local change may be pushed again: the retry gate over a row's push-state columns, and the scan
// mode that lets a sync the user asked for skip the back-off and the attempt cap.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::platform {
class AppHandle;
}

namespace brimlet::caldav::push_gate {

// The push status of a version the server refused for good (caldav::errors::is_refused_for_good): the re-push
// scans pass it over until an edit, which clears the status, makes a new version.
inline constexpr std::string_view kRefusedForGood = "failed_refused";

// SQL terms (no parameters) telling that the stored row of `table` (an event's, a to-do's or a card's) holds a version
// refused for good because its resource was gone (404, 410), and nothing of the user's since. Such a row stands on no
// copy the server holds: a copy the server holds again is the item, and the row gives way to it.
std::string refused_as_gone_terms(std::string_view table);

enum class RetryVerdict { Go, InFlight, Backoff };
enum class PushScanMode : std::uint8_t { Scheduled = 0, Manual = 1 };

std::string_view name(PushScanMode mode);
std::string_view name(RetryVerdict verdict);

// A "pending" row is in flight for its window after its mark, unless the mark was written before `started` (this
// process's start, by default): its sender is gone and the row is pushed again at once.
RetryVerdict push_retry_gate(std::optional<std::chrono::sys_seconds> now, const std::optional<std::string>& push_status,
                             std::int64_t push_attempts, const std::optional<std::string>& last_push_at);
using StartInstant = std::chrono::sys_time<std::chrono::microseconds>;
RetryVerdict push_retry_gate(std::optional<std::chrono::sys_seconds> now, const std::optional<std::string>& push_status,
                             std::int64_t push_attempts, const std::optional<std::string>& last_push_at,
                             StartInstant started);
// When this process started, to the microsecond (as in-flight marks are written).
StartInstant process_start();
namespace testing {
// Tests of the store that write marks on a clock of their own start the process on that clock; none restores it.
void set_process_start(std::optional<std::chrono::sys_seconds> started);
}  // namespace testing

// "db:sync_quarantined" {"account_id", "domain", "count"} to every window; a failed emit is dropped.
void emit_sync_quarantined(const platform::AppHandle& app, const std::string& account_id, const std::string& domain,
                           std::uint64_t count);

}  // namespace brimlet::caldav::push_gate
