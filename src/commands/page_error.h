#pragma once
// The failure a calendar or contact command answers to the page. Lower layers report unknown ids and database
// failures as texts (a missing row, a refused foreign key, the driver's own message); at the boundary an unknown id
// becomes NOT_FOUND, and the database's or a library's text stays in the log instead of reaching the page.
#include <string_view>

#include "commands/outcome.h"

namespace brimlet::commands {

// Whether the answers of the commands served by `subsystem` (the command table's number) are settled here.
bool settles_page_errors(int subsystem) noexcept;

// Rewrites `error` in place as described above; `command` names it in the log line.
void settle_page_error(std::string_view command, int subsystem, CommandError& error);

}  // namespace brimlet::commands
