// Fuzzes the readers a calendar pull, an invitation and the reminder code run over server text: event records,
// event and todo alarms, carried VALARM blocks, and the edits made to whole stored resources. Each record must be
// writable back into a resource that reads as the same event.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "caldav/ical/alarms.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/reader.h"
#include "caldav/ical/resource_edits.h"
#include "caldav/ical/todo_valarm_blocks.h"
#include "caldav/ical/vevent_writer.h"

using namespace brimlet::caldav::ical;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 16384) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& event : parse_calendar_resource(text)) {
    EventFields fields;
    fields.uid = event.uid;
    fields.summary = event.summary.value_or("");
    fields.dtstart = event.dtstart;
    fields.all_day = event.all_day;
    fields.time_zone = event.event_timezone;
    const std::string written = to_ical_vevent_with_attachments(fields);
    if (written.empty()) std::abort();  // every start the reader gives is one the writer takes
    auto back = parse_vevent(written);
    if (!back || back->uid != event.uid || back->dtstart != event.dtstart || back->all_day != event.all_day ||
        back->event_timezone != event.event_timezone || back->summary.value_or("") != fields.summary)
      std::abort();
  }
  (void)parse_vevent(text);
  (void)extract_alarm_seconds(text, std::nullopt);
  (void)extract_alarm_seconds(text, std::string("20240305T000000Z"));
  (void)extract_todo_alarm_times_in(text);
  (void)shift_todo_valarm_absolute_triggers(extract_todo_valarm_blocks(text), std::chrono::hours{24 * 400});
  (void)add_missing_sequence(text);
  (void)normalize_for_backfill_compare(text);
  (void)patch_vevent_personal_fields(text, std::string("TRANSPARENT"), std::nullopt, std::vector<std::int64_t>{-900});
  const std::string merged = merge_vcalendar_vevents({text});
  std::string error;
  if (!read_calendar(merged, error)) std::abort();  // what the merge writes always reads
  return 0;
}
