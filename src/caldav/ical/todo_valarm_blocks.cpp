#include "caldav/ical/todo_valarm_blocks.h"

#include "caldav/ical/line_walk.h"
#include "caldav/ical/text_input.h"
#include "config/rfc3339.h"
#include "logging/log.h"

namespace brimlet::caldav::ical {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::caldav::ical";
}

std::vector<std::string> build_todo_valarm_blocks(const std::vector<std::string>& alarm_times) {
  std::vector<std::string> blocks;
  for (const auto& raw : alarm_times) {
    const std::string_view text = line_walk::trim(raw);
    if (text.empty()) continue;
    std::optional<calendar::tz::Instant> instant;
    if (auto parsed = config::rfc3339::parse(text))
      instant = std::chrono::floor<std::chrono::seconds>(*parsed);
    else if (auto compact = parse_datetime_input(text))
      instant = calendar::tz::Instant{compact->wall.time_since_epoch()};
    if (!instant) {
      logging::warn(kTarget, "[build_todo_valarm_blocks] 알림 시각 파싱 실패 — skip: {}", raw);
      continue;
    }
    blocks.push_back("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:" + format_compact_utc(*instant) +
                     "\r\nDESCRIPTION:Task Reminder\r\nEND:VALARM\r\n");
  }
  return blocks;
}

}  // namespace brimlet::caldav::ical
