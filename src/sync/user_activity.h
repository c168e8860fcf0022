#pragma once
// When the user last sent a command, for work that may keep a server busy for long and so waits until the user has
// left the program alone for a while (an account's first sync tokens). Every command counts, whichever account it
// is about: the page asks for one account's data and then another's in the same minute.
#include <optional>

#include "rt/clock.h"

namespace brimlet::sync::user_activity {

void note_command();
// On rt::system_clock(); none before the first command.
std::optional<rt::Clock::time_point> last_command();

}  // namespace brimlet::sync::user_activity
