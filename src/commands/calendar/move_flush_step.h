#pragma once
// One step of the flush before a move, decided over the item's push state, the outcome of the flush push that ran
// before this look at the state, and whether the move's time is up.
#include <string_view>

namespace brimlet::commands::calendar {

enum class MovePushStateKind { in_flight, pending, clean };
enum class FlushPushResult { none, pushed, skipped, failed, conflict };
struct MoveFlushStep {
  enum class Kind { wait, push, proceed, refuse } kind = Kind::proceed;
  // For a refusal: the key to answer with; empty means the failure text of the flush push.
  std::string_view error;
  friend bool operator==(const MoveFlushStep&, const MoveFlushStep&) = default;
};
// `after` is the result of the flush push that ran before this read of the state (none before any push).
MoveFlushStep next_move_flush_step(MovePushStateKind state, FlushPushResult after, bool past_deadline);

}  // namespace brimlet::commands::calendar
