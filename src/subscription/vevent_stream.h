#pragma once
// A feed read one VEVENT at a time: one walk over the text finds each top-level VEVENT's bytes and checks the
// calendar's structure the way the whole-calendar reader does, so a feed of tens of thousands of events never
// becomes one component tree; each block is then read on its own when it is needed.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/ical/records.h"

namespace brimlet::subscription::vevent_stream {

struct Span {
  std::size_t offset = 0;
  std::size_t length = 0;
};

struct Layout {
  std::vector<Span> vevents;  // top-level VEVENT blocks, in order
  // The top-level VTIMEZONE blocks joined: the zone an all-day series' UNTIL is read in when nothing else hints one.
  std::string timezones;
  bool has_calendar = false;
};

// The layout, or none with `error` set when the whole-calendar reader would refuse the text (a component left
// open, an END closing another kind, nesting deeper than the reader allows). A text holding no "BEGIN:VCALENDAR"
// is read as one calendar, as the reader's callers wrap it.
std::optional<Layout> scan(std::string_view text, std::string& error);

// One block read into its record; none when it has no readable DTSTART.
std::optional<caldav::ical::ParsedEvent> read_block(std::string_view text, const Span& span,
                                                    std::string_view timezones);

// The blocks that survive as the whole-calendar reading keeps them: of blocks sharing UID and RECURRENCE-ID the
// highest SEQUENCE (on a tie the first), in the order of their first appearance; unreadable blocks are dropped.
// Each block is read here and let go: only its key stays.
struct Kept {
  std::size_t block = 0;  // index into Layout::vevents
  bool exception = false;
  std::string uid;
};
std::vector<Kept> pick_blocks(std::string_view text, const Layout& layout);

}  // namespace brimlet::subscription::vevent_stream
