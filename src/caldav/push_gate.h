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

// The push status of a version the server refused for good (caldav::errors::refused_for_good_status): the re-push
// scans pass it over until an edit, which clears the status, makes a new version.
inline constexpr std::string_view kRefusedForGood = "failed_refused";

enum class RetryVerdict { Go, InFlight, Backoff };
enum class PushScanMode : std::uint8_t { Scheduled = 0, Manual = 1 };

std::string_view name(PushScanMode mode);
std::string_view name(RetryVerdict verdict);

RetryVerdict push_retry_gate(std::optional<std::chrono::sys_seconds> now, const std::optional<std::string>& push_status,
                             std::int64_t push_attempts, const std::optional<std::string>& last_push_at);

// Whether a collection pull may store the server's new ctag. Bounded holds (the pull was whole but local
// changes have not converged) are counted per collection and forced through at the fifth in a row, so that a
// row that never converges cannot keep a collection from ever committing; an open hold (the pull itself was
// incomplete) has no cap and resets the count.
enum class HoldKind { None, Open, Bounded };
enum class CtagDecisionKind { Commit, HoldOpen, Hold, CommitForced };
struct CtagDecision {
  CtagDecisionKind kind = CtagDecisionKind::Commit;
  std::uint32_t streak = 0;  // Hold and CommitForced
  friend bool operator==(const CtagDecision&, const CtagDecision&) = default;
};
inline constexpr std::uint32_t kCtagHoldCap = 5;
CtagDecision decide_ctag_commit(HoldKind hold, const std::string& collection_key);
void reset_ctag_hold(const std::string& collection_key);

// "db:sync_quarantined" {"account_id", "domain", "count"} to every window; a failed emit is dropped.
void emit_sync_quarantined(const platform::AppHandle& app, const std::string& account_id, const std::string& domain,
                           std::uint64_t count);

}  // namespace brimlet::caldav::push_gate
