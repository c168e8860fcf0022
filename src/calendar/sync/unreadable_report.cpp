/*
 * Turns what a pass could not read, and the unsent edits that lost to another client's copy, into
 * sync failure events for the page. Unreadable members are capped and then summed up, while
 * conflicts get one event each.
 */
#include "calendar/sync/unreadable_report.h"

#include "caldav/errors.h"
#include "calendar/sync/push_failure.h"
#include "gmail/calendar/text_prefix.h"

namespace brimlet::calendar::sync {

void report_unreadable(const platform::AppHandle& app, const std::string& calendar_id,
                       const std::vector<collection_pull::UnreadableResource>& unreadable) {
  for (std::size_t i = 0; i < unreadable.size() && i < kUnreadableToldByName; ++i) {
    const auto& member = unreadable[i];
    // A member with no stored row is identified by its full href; only the href inside the message
    // is shortened.
    const std::string& resource = member.row_ids.empty() ? member.href : member.row_ids.front();
    // The server answered with the text; it is the text that cannot be read.
    emit_calendar_sync_failed(app, resource, member.kind, "pull",
                              caldav::errors::no_answer("error.calendar.resource_unreadable: href=" +
                                                        gmail::calendar::first_characters(member.href, kToldHrefCharacters)));
  }
  // The summary counts all members, not just the untold ones: five unreadable members give three
  // events by name and one with count=5, while exactly three give no summary.
  if (unreadable.size() <= kUnreadableToldByName) return;
  emit_calendar_sync_failed(app, calendar_id, "calendar", "pull",
                            caldav::errors::no_answer("error.calendar.resource_unreadable: count=" +
                                                      std::to_string(unreadable.size())));
}

void report_read_conflicts(const platform::AppHandle& app, const std::vector<collection_pull::ReadConflict>& conflicts) {
  for (const auto& conflict : conflicts) {
    // Any status but 412 is a refusal of another sort and takes its message from
    // refusal_after_read.
    if (conflict.status != 412) {
      emit_calendar_sync_failed(app, conflict.row_id, conflict.kind, "update",
                                caldav::errors::refusal_after_read(conflict.status));
      continue;
    }
    emit_calendar_sync_failed(app, conflict.row_id, conflict.kind, "update",
                              caldav::errors::DavFailure{412, "error.network.request_failed: 412 Precondition Failed "
                                                              "(the server's copy, read again, is another client's)"});
  }
}

}  // namespace brimlet::calendar::sync
