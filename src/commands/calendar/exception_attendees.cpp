/*
 * Chooses between merging the requested attendees and keeping the stored ones, depending on
 * whether the account organises the series.
 */
#include "commands/calendar/exception_attendees.h"

#include <string>

#include "calendar/exceptions.h"
#include "gmail/calendar/map.h"
#include "logging/log.h"

namespace brimlet::commands::calendar {

std::vector<brimlet::calendar::models::EventAttendee> gmail_exception_attendees(
    const brimlet::calendar::models::Event& master, const std::optional<brimlet::calendar::models::Event>& existing,
    const std::optional<std::vector<brimlet::calendar::models::EventAttendee>>& requested,
    std::string_view account_email, std::string_view calendar_url) {
  // An existing exception's list wins even when it is empty; the master's is used only when there
  // is no exception yet.
  const auto& base = existing ? existing->attendees : master.attendees;
  // Ownership is judged on the master, not on the base: with 3 attendees on the master and 2 on
  // the exception, the check gets 3 while the merge starts from the 2.
  if (gmail::calendar::map::is_self_organized(master.organizer, master.attendees.size(), account_email, calendar_url))
    return brimlet::calendar::attendees::resolve_exception_attendees(requested, base);
  if (requested)
    logging::info("brimlet_desktop_lib::commands::calendar::exception_edit_google",
                  "[IPC update_event_exception/gmail] 참석자 사본 — 요청 참석자는 무시하고 기준 목록 유지: master_id={} "
                  "organizer={}",
                  master.id, master.organizer ? "Some(\"" + *master.organizer + "\")" : std::string("None"));
  return base;
}

}  // namespace brimlet::commands::calendar
