/*
 * An explicit request decides first, tempered by what the calendar supports; without one, a
 * supporting calendar defers to the series and another gives none.
 */
#include "commands/calendar/meet_choice.h"

namespace brimlet::commands::calendar {

MeetChoice split_meet_choice(std::optional<bool> use_google_meet, bool calendar_supports_meet) {
  if (use_google_meet) {
    if (!*use_google_meet) return MeetChoice::none;
    return calendar_supports_meet ? MeetChoice::meet : MeetChoice::unsupported;
  }
  return calendar_supports_meet ? MeetChoice::ask_series : MeetChoice::none;
}

}  // namespace brimlet::commands::calendar
