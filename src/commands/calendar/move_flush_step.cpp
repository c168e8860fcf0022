/*
 * Turns the outcome of a push, the item's state and the deadline into wait, push, proceed or
 * refuse, with no I/O and nothing kept between calls. An outcome other than none is settled inside
 * the switch, without looking at the deadline.
 */
#include "commands/calendar/move_flush_step.h"

namespace brimlet::commands::calendar {

MoveFlushStep next_move_flush_step(MovePushStateKind state, FlushPushResult after, bool past_deadline) {
  using Kind = MoveFlushStep::Kind;
  switch (after) {
    case FlushPushResult::pushed:
      return {Kind::proceed, {}};
    case FlushPushResult::skipped:
      return {Kind::refuse, "error.network.request_failed"};
    case FlushPushResult::failed:
      return {Kind::refuse, {}};
    case FlushPushResult::conflict:
      // The server copy won; it may move unless the user edited again meanwhile.
      return state == MovePushStateKind::clean ? MoveFlushStep{Kind::proceed, {}}
                                               : MoveFlushStep{Kind::refuse, "error.network.request_failed"};
    case FlushPushResult::none:
      break;
  }
  // Reached with none: pending asks for a push even past the deadline, so only in_flight can time
  // out.
  if (state == MovePushStateKind::clean) return {Kind::proceed, {}};
  if (state == MovePushStateKind::pending) return {Kind::push, {}};
  return past_deadline ? MoveFlushStep{Kind::refuse, "error.network.timeout"} : MoveFlushStep{Kind::wait, {}};
}

}  // namespace brimlet::commands::calendar
