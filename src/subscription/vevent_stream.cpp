/*
 * Splits a feed's text into top-level VEVENT blocks and reads those blocks one at a time. scan
 * walks the text once through for_each_line_with_span, keeps a stack of open components and
 * records byte ranges, copying out only the VTIMEZONE text. read_block wraps one range in a small
 * calendar of its own and parses that; pick_blocks does this for each range and keeps one block
 * per key. The spans are offsets, so read_block and pick_blocks must get the same text that scan
 * got.
 */
#include "subscription/vevent_stream.h"

#include <map>
#include <utility>

#include "ascii/ascii.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/reader.h"

namespace brimlet::subscription::vevent_stream {

namespace {

std::string_view stream_trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Logical lines with the byte range of their physical lines: folds joined and CRs dropped, as the reader does.
// Only a folded or CR-carrying line is copied; the usual line is a view into the text.
template <typename Sink>
void for_each_line_with_span(std::string_view text, Sink&& sink) {
  // One buffer serves all copied lines, so the view given to the sink is good only during that
  // call; a sink that wants to keep the line must copy it.
  std::string joined;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::size_t next = end < text.size() ? end + 1 : end;
    bool copied = false;
    std::string_view line = text.substr(start, end - start);
    // A following line that starts with a blank continues this one, and only that single blank is
    // dropped. "SUMMARY:ab\r\n cd\r\n" reaches the sink as "SUMMARY:abcd", with a span that covers
    // both physical lines.
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t')) {
      if (!copied) {
        joined.assign(line);
        copied = true;
      }
      std::size_t more_end = text.find('\n', next);
      if (more_end == std::string_view::npos) more_end = text.size();
      joined.append(text.substr(next + 1, more_end - next - 1));
      next = more_end < text.size() ? more_end + 1 : more_end;
    }
    if (!copied && line.find('\r') != std::string_view::npos) {
      joined.assign(line);
      copied = true;
    }
    if (copied) {
      // The CRs go after joining, so the one before each fold disappears as well.
      std::erase(joined, '\r');
      line = joined;
    }
    if (!sink(line, start, next)) return;
    at = next;
  }
}

}  // namespace

std::optional<Layout> scan(std::string_view text, std::string& error) {
  Layout layout;
  // Without a BEGIN:VCALENDAR the walk starts inside the calendar, as if the wrapper had already
  // been read.
  const bool wrapped = text.find("BEGIN:VCALENDAR") == std::string_view::npos;
  bool in_calendar = wrapped;
  layout.has_calendar = wrapped;
  std::vector<std::string> open;  // innermost last
  std::size_t block_start = 0;
  error.clear();
  for_each_line_with_span(text, [&](std::string_view line, std::size_t start, std::size_t next) {
    if (stream_trim_blanks(line).empty()) return true;
    const bool begins = line.size() > 6 && ascii::ieq(line.substr(0, 6), "BEGIN:");
    const bool ends = line.size() > 4 && ascii::ieq(line.substr(0, 4), "END:");
    if (!in_calendar) {
      if (begins && ascii::ieq(stream_trim_blanks(line.substr(6)), "VCALENDAR"))
        in_calendar = layout.has_calendar = true;
      return true;
    }
    if (begins) {
      // Any depth: the reader passes over what lies too deep, and the kinds kept here cost no more than the text.
      open.push_back(ascii::upper(stream_trim_blanks(line.substr(6))));
      if (open.size() == 1) block_start = start;
      return true;
    }
    if (ends) {
      const std::string_view kind = stream_trim_blanks(line.substr(4));
      // With nothing open, the only END accepted is the calendar's own. Lines after it are passed
      // over until another BEGIN:VCALENDAR, so the blocks of several calendars in one text end up
      // in the same layout.
      if (open.empty()) {
        if (!ascii::ieq(kind, "VCALENDAR")) {
          error = "END closes the calendar";
          return false;
        }
        in_calendar = false;
        return true;
      }
      if (!ascii::ieq(kind, open.back())) {
        error = "END inside " + open.back().substr(0, 40);
        return false;
      }
      // Only the END that closes the outermost component records a block. For a VALARM inside a
      // VEVENT the stack is two deep at END:VALARM, which is just popped; END:VEVENT then records
      // everything from block_start, alarm and final line break included.
      if (open.size() == 1) {
        if (open.back() == "VEVENT") layout.vevents.push_back({block_start, next - block_start});
        if (open.back() == "VTIMEZONE") layout.timezones.append(text.substr(block_start, next - block_start));
      }
      open.pop_back();
    }
    return true;
  });
  if (!error.empty()) return std::nullopt;
  if (!layout.has_calendar) {
    error = "no VCALENDAR";
    return std::nullopt;
  }
  if (!open.empty()) {
    error = "BEGIN:" + open.back().substr(0, 40) + " is never closed";
    return std::nullopt;
  }
  return layout;
}

std::optional<caldav::ical::ParsedEvent> read_block(std::string_view text, const Span& span,
                                                    std::string_view timezones) {
  std::string wrapped = "BEGIN:VCALENDAR\r\n";
  wrapped.append(text.substr(span.offset, span.length));
  // A block at the very end of the text may lack its line break; without one, END:VCALENDAR would
  // be glued to END:VEVENT.
  if (!wrapped.ends_with('\n')) wrapped += "\r\n";
  wrapped += "END:VCALENDAR\r\n";
  std::string error;
  auto calendar = caldav::ical::read_calendar(wrapped, error);
  if (!calendar || calendar->components.empty()) return std::nullopt;
  const auto& vevent = calendar->components.front();
  auto event = caldav::ical::event_to_parsed(vevent);
  if (event) caldav::ical::apply_all_day_until_tz_hint(*event, vevent, timezones);
  return event;
}

std::vector<Kept> pick_blocks(std::string_view text, const Layout& layout) {
  struct Seen {
    std::size_t kept_index;
    std::int64_t sequence;
  };
  std::vector<Kept> kept;
  std::map<std::pair<std::string, std::optional<std::string>>, Seen> by_key;
  for (std::size_t i = 0; i < layout.vevents.size(); ++i) {
    auto event = read_block(text, layout.vevents[i], layout.timezones);
    if (!event) continue;
    // A missing SEQUENCE counts as 0. It is read before the key below moves strings out of the
    // event.
    const std::int64_t sequence = event->sequence.value_or(0);
    auto key = std::make_pair(std::move(event->uid), std::move(event->recurrence_id));
    auto found = by_key.find(key);
    if (found == by_key.end()) {
      kept.push_back({i, key.second.has_value(), key.first});
      by_key.emplace(std::move(key), Seen{kept.size() - 1, sequence});
    } else if (found->second.sequence < sequence) {
      // Only the block index changes, so the entry keeps its place. Blocks 0, 1 and 2 with one key
      // and sequences 1, 3 and 3 leave a single entry that points at block 1.
      kept[found->second.kept_index].block = i;
      found->second.sequence = sequence;
    }
  }
  return kept;
}

}  // namespace brimlet::subscription::vevent_stream
