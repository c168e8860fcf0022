#pragma once
// Compose windows with unsaved content, the flush that asks each of them to save before the process ends, and
// the wait for draft uploads already running.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"

namespace brimlet::app_exit {

// A compose window reports whether it holds unsaved content.
void report_compose_dirty(std::string_view label, bool dirty);
// The labels currently marked dirty, in byte order.
std::vector<std::string> dirty_labels();

// A compose window's answer to "compose:flush_requested"; late or mismatched answers are logged and ignored.
void ack_compose_flush(std::string_view label, std::uint64_t seq, bool ok, std::string_view reason);

struct FlushOutcome {
  std::uint64_t seq = 0;
  std::uint32_t unsaved = 0;
};

// Asks every dirty compose window that still exists to save, all at once, each for at most 5 s.
asio::awaitable<FlushOutcome> flush_dirty_compose(platform::AppHandle app);

struct DraftWait {
  std::uint64_t count = 0;  // uploads in flight when the wait began; 0: nothing was awaited
  bool idle = true;         // none remained before the limit
  std::int64_t elapsed_ms = 0;
};
// Waits at most 5 s for the draft uploads in flight; no wait at all when none runs.
asio::awaitable<DraftWait> wait_for_draft_uploads();
// The same, logged under the caller's stage text.
asio::awaitable<void> settle_draft_push_before_exit(std::string stage);

}  // namespace brimlet::app_exit
