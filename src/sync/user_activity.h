#pragma once
// When the user last sent a change on its way to a server (a push of an event, a to-do or a card a command made),
// for work that may keep a server busy for long and so waits until the user has left the program alone for a while
// (an account's first sync tokens). Commands that only read what is stored do not count: a page may poll them
// every few milliseconds, and they make no server wait. Every change counts, whichever account it is for.
#include <optional>

#include "rt/clock.h"

namespace brimlet::sync::user_activity {

void note_change();
// On rt::system_clock(); none before the first change.
std::optional<rt::Clock::time_point> last_change();

}  // namespace brimlet::sync::user_activity
