#pragma once
// Failures that are forgiven for a while before they count as permanent: a sign-in refused right after a token
// refresh may be the server catching up, so one refusal must not send the user to sign in again. The table is
// process-wide, keyed by account and lane ("refresh" for the backend token renewal, "obtain" for provider tokens,
// others for mail logins), guarded by one mutex held for a single update, and lives until the process ends.
#include <chrono>
#include <cstdint>
#include <string>

namespace brimlet::auth::rework {

// Failures from this many on, the first of them at least kPermanentAfter back, are permanent.
inline constexpr std::uint32_t kPermanentCount = 3;
inline constexpr std::chrono::seconds kPermanentAfter{600};

struct GracedNote {
  bool permanent = false;
  std::uint32_t count = 0;
};

// Records one more failure of `key` for the account at `now`. A failure within `gap_seconds` of the previous one
// continues the run (count + 1, first failure kept); a later one starts a new run at 1. Returns whether the
// failure is now permanent, and the run's length.
GracedNote note_graced_failure_with_gap(const std::string& account_id, const std::string& key,
                                  std::chrono::system_clock::time_point now, std::int64_t gap_seconds);

// Forgets the run of `key` for the account (a success ends it).
void clear_graced_failures(const std::string& account_id, const std::string& key);

}  // namespace brimlet::auth::rework
