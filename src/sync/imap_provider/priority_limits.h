#pragma once
// Per-folder batch sizes of the priority sweep: some servers fail on large FETCH commands, so a failure halves the
// folder's limit (down to 1) and a success doubles it back (up to 500). Entries exist only for folders that failed.
#include <cstdint>
#include <string>

namespace brimlet::sync::imap_provider::priority_sweep {

inline constexpr std::int64_t kMaxPriorityBatch = 500;

// The folder's limit, 500 without an entry.
std::int64_t priority_batch_limit(const std::string& folder_id);
// A failed FETCH: stores and returns half the limit when the limit was above 1; at 1 nothing changes (the caller
// gives up on that message for good).
std::int64_t note_fetch_failed(const std::string& folder_id);
// A successful FETCH: an entry doubles, at most to 500.
void note_fetch_succeeded(const std::string& folder_id);

}  // namespace brimlet::sync::imap_provider::priority_sweep
