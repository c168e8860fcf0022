#pragma once
// Whether the new half of a split Google series asks for a Meet conference, as far as the request and the calendar
// decide it; `ask_series` leaves it to the existing series' conference.
#include <optional>

namespace brimlet::commands::calendar {

enum class MeetChoice { none, meet, unsupported, ask_series };

MeetChoice split_meet_choice(std::optional<bool> use_google_meet, bool calendar_supports_meet);

}  // namespace brimlet::commands::calendar
