/*
 * Lays a newly written VEVENT over the calendar text stored for it, so that stored properties the
 * edit does not write can stay as they were received. patch_stored_vevent() finds the stored
 * VEVENT of the same UID and occurrence, has BlockPatch merge the two blocks and puts the result
 * back in place; with no match it inserts a new block. BlockPatch compares both blocks as parsed
 * events but copies raw lines, so its choices rest on meaning and its output on the text. The two
 * drop functions use the same line spans to remove VEVENTs.
 */
#include "caldav/ical/stored_vevent_patch.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "ascii/ascii.h"
#include "caldav/ical/alarms.h"
#include "caldav/ical/event_reader.h"
#include "caldav/ical/line_walk.h"
#include "caldav/ical/occurrence_key.h"
#include "caldav/ical/reader.h"
#include "caldav/ical/writer.h"
#include "caldav/ical/zone_blocks.h"
#include "calendar/tz/zone.h"

namespace brimlet::caldav::ical {
namespace {

using Lines = std::vector<std::string>;

struct Span {
  std::size_t begin = 0, end = 0;  // the BEGIN:VEVENT line and the line that closes it
};

// Nested components are counted so that a VALARM's END does not close the event: with BEGIN:VEVENT
// at 3, a VALARM from 6 to 8 and END:VEVENT at 9, `depth` goes to 1 and back to 0, and the span is
// 3 to 9. A VEVENT that is never closed gives no span. Spans come in text order and do not
// overlap, which the drop functions rely on when they edit from the back.
std::vector<Span> vevent_spans(const Lines& lines) {
  std::vector<Span> out;
  std::optional<std::size_t> open;
  int depth = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string marker = line_walk::marker_of(lines[i]);
    if (!open) {
      if (marker == "BEGIN:VEVENT") {
        open = i;
        depth = 0;
      }
      continue;
    }
    if (marker.starts_with("BEGIN:")) {
      ++depth;
    } else if (marker.starts_with("END:")) {
      if (depth == 0) {
        out.push_back({*open, i});
        open.reset();
      } else {
        --depth;
      }
    }
  }
  return out;
}

Lines lines_of(const Lines& lines, Span span) {
  return Lines(lines.begin() + static_cast<std::ptrdiff_t>(span.begin),
               lines.begin() + static_cast<std::ptrdiff_t>(span.end) + 1);
}

std::string joined(const Lines& lines) {
  std::string out;
  for (const auto& line : lines) out.append(line).append("\r\n");
  return out;
}

// Calls `on_property` for each property line of a VEVENT block's own level and `on_component` for each component
// inside it, in the order they stand.
template <typename OnProperty, typename OnComponent>
void walk_block(const Lines& block, OnProperty&& on_property, OnComponent&& on_component) {
  int depth = 0;
  Lines inner;
  // The first and last lines are the block's own BEGIN and END and reach neither callback. Written
  // as `i + 1 < size`, the test also holds for an empty block, where size - 1 would wrap around.
  for (std::size_t i = 1; i + 1 < block.size(); ++i) {
    const std::string marker = line_walk::marker_of(block[i]);
    if (depth > 0 || marker.starts_with("BEGIN:")) {
      // `inner` takes in the component's own BEGIN and END and whatever is nested in it, so deeper
      // components get no call of their own.
      inner.push_back(block[i]);
      if (marker.starts_with("BEGIN:")) ++depth;
      if (marker.starts_with("END:") && --depth == 0) {
        on_component(inner);
        inner.clear();
      }
      continue;
    }
    on_property(line_walk::property_name(block[i]), block[i]);
  }
  if (!inner.empty()) on_component(inner);  // a component the block never closes stays as it came
}

std::optional<std::string> own_value(const Lines& block, std::string_view name) {
  std::optional<std::string> found;
  walk_block(
      block,
      [&](const std::string& n, const std::string& line) {
        if (found || n != name) return;
        const std::string flat = line_walk::unfolded(line);
        const std::size_t colon = flat.find(':');
        if (colon != std::string::npos) found = std::string(ascii::trim(flat.substr(colon + 1)));
      },
      [](const Lines&) {});
  return found;
}

// Unescaped, so that copies of one UID that were escaped differently can still match.
std::optional<std::string> uid_of(const Lines& block) {
  auto uid = own_value(block, "UID");
  if (uid) return unescape_text(*uid);
  return uid;
}


// One content line cut where the reader cuts it: the name, each parameter as written, the value.
struct RawLine {
  std::string name;
  std::vector<std::string> params;  // "NAME=value", quotes kept
  std::string value;
  bool has_value = false;
};

// Separators inside double quotes do not count, and the first unquoted colon ends the parameters,
// so later colons stay in the value: DTSTART;TZID="a:b":20240101T090000 gives the name DTSTART,
// the parameter TZID="a:b" and the value after it. Without a colon the last piece is a parameter,
// or the name if there was no semicolon either, and `has_value` stays false.
RawLine split_raw(std::string_view flat) {
  RawLine out;
  bool quoted = false, in_name = true;
  std::size_t start = 0;
  for (std::size_t i = 0; i < flat.size(); ++i) {
    const char c = flat[i];
    if (c == '"') quoted = !quoted;
    if (quoted || (c != ';' && c != ':')) continue;
    std::string piece(flat.substr(start, i - start));
    if (in_name)
      out.name = std::move(piece);
    else
      out.params.push_back(std::move(piece));
    in_name = false;
    start = i + 1;
    if (c == ':') {
      out.value = std::string(flat.substr(i + 1));
      out.has_value = true;
      return out;
    }
  }
  if (in_name)
    out.name = std::string(flat);
  else
    out.params.emplace_back(flat.substr(start));
  return out;
}

// The exact inverse of split_raw(): a line cut and joined without a change comes back character
// for character, so patching one parameter leaves the rest of the line alone.
std::string join_raw(const RawLine& raw) {
  std::string out = raw.name;
  for (const auto& p : raw.params) out.append(";").append(p);
  if (raw.has_value) out.append(":").append(raw.value);
  return out;
}

std::string param_name_of(std::string_view raw_param) {
  return ascii::upper(ascii::trim(raw_param.substr(0, raw_param.find('='))));
}

const std::string* raw_param(const RawLine& raw, std::string_view name) {
  for (const auto& p : raw.params)
    if (param_name_of(p) == name) return &p;
  return nullptr;
}

// Missing and empty are told apart: no such parameter gives none, one with nothing after its name
// gives an empty string. One pair of enclosing quotes is taken off, so TZID="Europe/Berlin" and
// TZID=Europe/Berlin read the same.
std::optional<std::string> param_value(const RawLine& raw, std::string_view name) {
  const std::string* p = raw_param(raw, name);
  if (!p) return std::nullopt;
  const std::size_t eq = p->find('=');
  std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(*p).substr(eq + 1);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// A date or date-time property of a block's own level as written: its value and its zone.
struct WrittenTime {
  std::string value;
  std::optional<std::string> tzid;
  bool date = false;  // VALUE=DATE, or a value of eight digits
};

std::optional<WrittenTime> written_time(const Lines& block, std::string_view name) {
  std::optional<WrittenTime> found;
  walk_block(
      block,
      [&](const std::string& n, const std::string& line) {
        if (found || n != name) return;
        const RawLine raw = split_raw(line_walk::unfolded(line));
        WrittenTime t{std::string(ascii::trim(raw.value)), param_value(raw, "TZID")};
        const auto type = param_value(raw, "VALUE");
        t.date = (type && ascii::ieq(*type, "DATE")) || t.value.size() == 8;
        found = std::move(t);
      },
      [](const Lines&) {});
  return found;
}

std::optional<WrittenTime> occurrence_of(const Lines& block) { return written_time(block, "RECURRENCE-ID"); }

// The frame the series names its occurrences in: its master's DTSTART, else the edited occurrence's own id.
SeriesFrame frame_of(const std::optional<WrittenTime>& master_start, const WrittenTime& occurrence) {
  const WrittenTime& by = master_start ? *master_start : occurrence;
  return series_frame(by.value, by.tzid, by.date);
}

// The parameter in its own place, added after the others when it was not there, or removed.
void set_param(RawLine& raw, std::string_view name, const std::string* given) {
  const auto named = [&](const std::string& p) { return param_name_of(p) == name; };
  auto at = std::find_if(raw.params.begin(), raw.params.end(), named);
  if (at == raw.params.end()) {
    if (given) raw.params.push_back(*given);
  } else if (given) {
    *at = *given;
  } else {
    raw.params.erase(at);
  }
}

// The key by which attendees and organizers are matched: without "mailto:" and in lower case, so a
// difference in case is no change of address. A line without a value gives an empty string, which
// attendee() treats as no address.
std::string address_of(const RawLine& raw) {
  std::string_view value = ascii::trim(raw.value);
  if (ascii::istarts_with(value, "mailto:")) value.remove_prefix(7);
  return ascii::lower(ascii::trim(value));
}

// An attendee parameter the writer gives and its meaning when a line leaves it out.
struct AttendeeParam {
  std::string_view name, absent;
};
// Parameters outside this list, such as DELEGATED-TO or an X- one, are not compared and keep their
// stored form. The second strings are the iCalendar defaults; CN has none and follows a rule of
// its own.
constexpr std::array<AttendeeParam, 5> kAttendeeParams = {{{"CN", ""},
                                                            {"ROLE", "REQ-PARTICIPANT"},
                                                            {"PARTSTAT", "NEEDS-ACTION"},
                                                            {"CUTYPE", "INDIVIDUAL"},
                                                            {"RSVP", "FALSE"}}};

// Equal meaning is enough: a stored line without PARTSTAT and a written one with
// PARTSTAT=NEEDS-ACTION count as the same, so the stored parameter is not touched.
bool same_attendee_param(const AttendeeParam& param, const RawLine& stored, const RawLine& written) {
  const auto s = param_value(stored, param.name);
  const auto w = param_value(written, param.name);
  if (param.name == "CN") {
    if (s == w) return true;
    // The writer names an attendee without a name by the address's local part.
    const std::string address = address_of(stored);
    return !s && w && ascii::lower(*w) == address.substr(0, address.find('@'));
  }
  return ascii::ieq(s.value_or(std::string(param.absent)), w.value_or(std::string(param.absent)));
}

std::optional<ParsedEvent> read_block(const Lines& block) { return parse_vevent(joined(block)); }

// One property read as the reader reads it inside an event.
std::optional<ParsedEvent> read_one(std::string_view flat) {
  // The DTSTART is a filler that makes the block a complete event; callers look only at the
  // attachments of the result.
  return parse_vevent("BEGIN:VEVENT\r\nDTSTART:20000101T000000Z\r\n" + std::string(flat) + "\r\nEND:VEVENT\r\n");
}

// The lines that place an event's alarms: its start, end and duration, and its rule or dates (a series' alarm at an
// instant of its own is no offset of the list).
Lines timing_lines(const Lines& block) {
  Lines out;
  walk_block(
      block,
      [&](const std::string& name, const std::string& line) {
        if (name == "DTSTART" || name == "DTEND" || name == "DURATION" || name == "RRULE" || name == "RDATE")
          out.push_back(line);
      },
      [](const Lines&) {});
  return out;
}

// A VALARM's offsets from the start of the event whose timing lines are given, as the alarm list reads them.
std::vector<std::int64_t> alarm_offsets(const Lines& valarm, const Lines& timing) {
  // The alarm is read inside a bare event with the timing lines, because a trigger relative to the
  // end needs both ends to become seconds from the start: for an event from 10:00 to 11:00, ten
  // minutes before the end is 3000.
  return extract_alarm_seconds("BEGIN:VEVENT\r\n" + joined(timing) + joined(valarm) + "END:VEVENT\r\n", std::nullopt);
}

std::string refolded(std::string_view flat) {
  std::string out;
  append_folded_line(out, flat);
  out.resize(out.size() - 2);  // the CRLF the line ends in; the caller adds its own
  return out;
}

// The properties an edit writes, with what makes two readings the same.
struct Group {
  // A group with one name fills the second place with an empty string, which group_of() refuses to
  // match.
  std::array<std::string_view, 2> names;
  // Set for properties that belong to the series as a whole; when the written VEVENT is a single
  // occurrence, group_of() passes such a group over.
  bool master_only;
  bool (*same)(const ParsedEvent&, const ParsedEvent&);
};

// Makes an absent property equal to its default and case immaterial: no STATUS, CONFIRMED and
// confirmed all compare equal.
std::string upper_or(const std::optional<std::string>& value, std::string_view absent) {
  return ascii::upper(value.value_or(std::string(absent)));
}

// A group is replaced as a whole or not at all. DTEND and DURATION share one because an event may
// carry only one of them: when an edit turns DTEND into DURATION, the old DTEND has to go with it.
// The order here is also the order in which additions() appends the groups the stored event had no
// line for.
const std::array<Group, 13> kGroups = {{
    {{"SUMMARY", ""}, false, [](const ParsedEvent& a, const ParsedEvent& b) {
       return a.summary.value_or("") == b.summary.value_or("");
     }},
    {{"DESCRIPTION", ""}, false, [](const ParsedEvent& a, const ParsedEvent& b) {
       return a.description == b.description;
     }},
    {{"LOCATION", ""}, false, [](const ParsedEvent& a, const ParsedEvent& b) { return a.location == b.location; }},
    {{"DTSTART", ""}, false, [](const ParsedEvent& a, const ParsedEvent& b) {
       return a.dtstart == b.dtstart && a.all_day == b.all_day && a.event_timezone == b.event_timezone;
     }},
    {{"DTEND", "DURATION"}, false, [](const ParsedEvent& a, const ParsedEvent& b) {
       return a.dtend == b.dtend && a.event_end_timezone == b.event_end_timezone && a.duration == b.duration;
     }},
    {{"RRULE", ""}, true, [](const ParsedEvent& a, const ParsedEvent& b) { return a.rrule == b.rrule; }},
    {{"EXDATE", ""}, true, [](const ParsedEvent& a, const ParsedEvent& b) { return a.exdate == b.exdate; }},
    {{"STATUS", ""}, false, [](const ParsedEvent& a, const ParsedEvent& b) {
       return upper_or(a.status, "CONFIRMED") == upper_or(b.status, "CONFIRMED");
     }},
    {{"TRANSP", ""}, false, [](const ParsedEvent& a, const ParsedEvent& b) {
       return upper_or(a.transp, "OPAQUE") == upper_or(b.transp, "OPAQUE");
     }},
    {{"COLOR", ""}, false, [](const ParsedEvent& a, const ParsedEvent& b) { return a.color == b.color; }},
    {{"CLASS", ""}, false, [](const ParsedEvent& a, const ParsedEvent& b) {
       return upper_or(a.classification, "PUBLIC") == upper_or(b.classification, "PUBLIC");
     }},
    {{"SEQUENCE", ""}, false, [](const ParsedEvent& a, const ParsedEvent& b) {
       return a.sequence.value_or(0) == b.sequence.value_or(0);
     }},
    // A new stamp for every edit.
    {{"DTSTAMP", ""}, false, [](const ParsedEvent&, const ParsedEvent&) { return false; }},
}};

// Names laid over by their own rules below; no written line of them is added as it stands.
constexpr std::array<std::string_view, 6> kOwnRules = {"ATTENDEE", "ORGANIZER", "ATTACH",
                                                       "UID",      "RECURRENCE-ID", "X-NI-AUTHOR"};

struct Written {
  struct Line {
    std::string name, line;
    // Set once the line, or the stored line it was matched with, is in the output, so that
    // additions() does not bring it in again.
    bool used = false;
  };
  struct Alarm {
    Lines block;
    std::vector<std::int64_t> offsets;
  };
  std::vector<Line> properties;
  std::vector<Alarm> alarms;
};

Written collect(const Lines& block) {
  Written out;
  const Lines timing = timing_lines(block);
  walk_block(
      block, [&](const std::string& name, const std::string& line) { out.properties.push_back({name, line}); },
      [&](const Lines& inner) {
        if (line_walk::marker_of(inner.front()) == "BEGIN:VALARM")
          out.alarms.push_back({inner, alarm_offsets(inner, timing)});
      });
  return out;
}

// Takes each of `offsets` out of `left`; false, and `left` unchanged, when one is not there.
bool take_offsets(std::multiset<std::int64_t>& left, const std::vector<std::int64_t>& offsets) {
  // Counted before anything is removed, because a list may name an offset more than once: two of
  // -600 need two in `left`, and with only one there the answer is false and `left` is still
  // whole. An empty list takes nothing and gives true.
  std::map<std::int64_t, std::size_t> needed;
  for (std::int64_t o : offsets) ++needed[o];
  for (const auto& [offset, count] : needed)
    if (left.count(offset) < count) return false;
  // Erasing by iterator takes out one copy; erasing by value would remove every equal offset,
  // including those wanted for another alarm.
  for (std::int64_t o : offsets) left.erase(left.find(o));
  return true;
}

// One merge of a written VEVENT block into a stored one. The constructor works out which groups
// changed and indexes the written lines; run() then walks the stored block and uses up `wanted_`,
// `attendees_` and the `used` marks as it goes, so it must be called only once per object.
class BlockPatch {
 public:
  BlockPatch(const Lines& stored, const Lines& written)
      : stored_(stored), stored_timing_(timing_lines(stored)), written_(collect(written)),
        master_(!occurrence_of(written)) {
    const auto before = read_block(stored);
    const auto after = read_block(written);
    // When either block cannot be parsed there is nothing to compare, so every group counts as
    // changed and the written lines win.
    for (std::size_t g = 0; g < kGroups.size(); ++g)
      changed_[g] = !before || !after || !kGroups[g].same(*before, *after);
    for (const auto& alarm : written_.alarms) wanted_.insert(alarm.offsets.begin(), alarm.offsets.end());
    // Indexed once: a stored event may hold thousands of attendees or attachments.
    for (std::size_t i = 0; i < written_.properties.size(); ++i) {
      const auto& w = written_.properties[i];
      if (w.name == "ATTENDEE") attendees_.emplace(address_of(split_raw(line_walk::unfolded(w.line))), i);
      if (w.name != "ATTACH") continue;
      auto read = read_one(line_walk::unfolded(w.line));
      if (read && read->attachments.size() == 1 && read->attachments.front().url)
        attachments_.emplace(*read->attachments.front().url, std::pair(i, std::move(read->attachments.front())));
    }
  }

  Lines run() {
    out_.push_back(stored_.front());
    added_at_ = out_.size();
    walk_block(
        stored_, [&](const std::string& name, const std::string& line) { property(name, line); },
        [&](const Lines& inner) { component(inner); });
    // Only after the walk is it known which groups were emitted, which written lines used and
    // which stored lines seen, so the additions cannot be worked out earlier. They go in behind
    // the last property, not at the end: with BEGIN, four properties and then a VALARM,
    // `added_at_` is 5 and they land ahead of the alarm.
    Lines added = additions();
    out_.insert(out_.begin() + static_cast<std::ptrdiff_t>(added_at_), added.begin(), added.end());
    // Stored alarms have already taken their offsets in component(), so `wanted_` holds what is
    // still uncovered. With -600 and -3600 written and a stored alarm at -600, that alarm stays
    // and only the one for -3600 is added. If just -600 is written and the stored alarm rings at
    // -600 and -900, it is dropped whole and the written one goes in.
    for (const auto& alarm : written_.alarms)
      if (take_offsets(wanted_, alarm.offsets)) out_.insert(out_.end(), alarm.block.begin(), alarm.block.end());
    out_.push_back(stored_.back());
    return out_;
  }

 private:
  std::optional<std::size_t> group_of(std::string_view name) const {
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
      if (kGroups[g].master_only && !master_) continue;
      if (std::find(kGroups[g].names.begin(), kGroups[g].names.end(), name) != kGroups[g].names.end() && !name.empty())
        return g;
    }
    return std::nullopt;
  }

  void emit_property(std::string line) {
    out_.push_back(std::move(line));
    added_at_ = out_.size();
  }

  // Puts all written lines of the group where its first stored line stood; `emitted_` then makes
  // property() drop the group's further stored lines. If the edit wrote none, the property
  // disappears, as with a LOCATION that was cleared.
  void emit_written_group(std::size_t g) {
    emitted_[g] = true;
    for (auto& w : written_.properties) {
      if (group_of(w.name) != g) continue;
      w.used = true;
      emit_property(w.line);
    }
  }

  Written::Line* written_named(std::string_view name) {
    for (auto& w : written_.properties)
      if (w.name == name) return &w;
    return nullptr;
  }

  void property(const std::string& name, const std::string& line) {
    // Unfolded, so that additions() recognises a line that was only folded differently.
    seen_.insert(line_walk::unfolded(line));
    if (auto g = group_of(name)) {
      if (!changed_[*g]) return emit_property(line);
      if (!emitted_[*g]) emit_written_group(*g);
      return;
    }
    if (name == "LAST-MODIFIED") {
      Written::Line* stamp = written_named("DTSTAMP");
      if (!stamp) return emit_property(line);
      const std::string flat = line_walk::unfolded(stamp->line);
      // Takes over everything behind the name of the new stamp: DTSTAMP:20240102T080000Z gives
      // LAST-MODIFIED:20240102T080000Z.
      return emit_property("LAST-MODIFIED" + flat.substr(flat.find_first_of(";:")));
    }
    if (name == "ATTENDEE") return attendee(line);
    if (name == "ORGANIZER") return organizer(line);
    // In a single occurrence ATTACH lines stay as stored, and additions() leaves the written ones
    // out to match.
    if (name == "ATTACH" && master_) return attachment(line);
    emit_property(line);
  }

  // The stored line is the base, and only parameters whose meaning differs are laid over it, so
  // its other parameters survive. If it says PARTSTAT=ACCEPTED and the written line has no
  // PARTSTAT, the parameter is removed, since leaving it out means NEEDS-ACTION. A stored attendee
  // the edit did not write is dropped by emitting nothing.
  void attendee(const std::string& line) {
    const RawLine stored = split_raw(line_walk::unfolded(line));
    const std::string address = address_of(stored);
    if (address.empty()) return emit_property(line);
    const auto found = attendees_.find(address);
    if (found != attendees_.end()) {
      auto& w = written_.properties[found->second];
      // A written line serves one stored line only, so a second stored line with the same address
      // needs a second written one.
      attendees_.erase(found);
      const RawLine written = split_raw(line_walk::unfolded(w.line));
      w.used = true;
      RawLine patched = stored;
      bool changed = false;
      for (const auto& param : kAttendeeParams) {
        if (same_attendee_param(param, stored, written)) continue;
        changed = true;
        set_param(patched, param.name, raw_param(written, param.name));
      }
      // An unchanged line keeps its original folding; only a patched one is folded anew.
      return emit_property(changed ? refolded(join_raw(patched)) : line);
    }
    // No longer among the attendees written.
  }

  // With the same address the stored line wins, along with the parameters it came with; another
  // address brings in the written line. An edit that writes no organizer does not remove the
  // stored one.
  void organizer(const std::string& line) {
    Written::Line* written = written_named("ORGANIZER");
    if (!written) return emit_property(line);
    written->used = true;
    const bool same = address_of(split_raw(line_walk::unfolded(line))) ==
                      address_of(split_raw(line_walk::unfolded(written->line)));
    emit_property(same ? line : written->line);
  }

  void attachment(const std::string& line) {
    const auto stored = read_one(line_walk::unfolded(line));
    // A value the reader offers nobody to fetch is nothing the program could have written or removed.
    if (!stored || stored->attachments.size() != 1 || !stored->attachments.front().url) return emit_property(line);
    auto [from, to] = attachments_.equal_range(*stored->attachments.front().url);
    for (auto at = from; at != to; ++at) {
      if (at->second.second != stored->attachments.front()) continue;
      written_.properties[at->second.first].used = true;
      attachments_.erase(at);
      return emit_property(line);
    }
  }

  void component(const Lines& inner) {
    const bool alarm = line_walk::marker_of(inner.front()) == "BEGIN:VALARM";
    if (alarm) {
      // Placed against the stored event: the offsets the alarm list was read with. One that cannot be placed is
      // nothing the list speaks of and stays; an offset no longer asked for goes.
      const auto offsets = alarm_offsets(inner, stored_timing_);
      if (!offsets.empty() && !take_offsets(wanted_, offsets)) return;
    }
    out_.insert(out_.end(), inner.begin(), inner.end());
  }

  Lines additions() {
    Lines added;
    // Changed groups come first, and only those the stored event had no line for, such as a
    // LOCATION set for the first time; the others were written in place by property().
    for (std::size_t g = 0; g < kGroups.size(); ++g) {
      if (!changed_[g] || emitted_[g]) continue;
      for (auto& w : written_.properties) {
        if (group_of(w.name) != g) continue;
        w.used = true;
        added.push_back(w.line);
      }
    }
    for (auto& w : written_.properties) {
      // A grouped line still unused here belongs to a group that did not change, so the stored
      // block already says the same, if only by a default.
      if (w.used || group_of(w.name)) continue;
      const bool own_rule = std::find(kOwnRules.begin(), kOwnRules.end(), w.name) != kOwnRules.end();
      if (own_rule) {
        // Only what the stored event lacks: a new occurrence's RECURRENCE-ID, an attendee or organizer the edit
        // brings, an attachment added. The author stays whoever wrote the event.
        if (w.name == "X-NI-AUTHOR" || (w.name == "UID" && has_stored("UID")) ||
            (w.name == "RECURRENCE-ID" && has_stored("RECURRENCE-ID")) || (w.name == "ATTACH" && !master_))
          continue;
      } else if (seen_.contains(line_walk::unfolded(w.line))) {
        continue;
      }
      w.used = true;
      added.push_back(w.line);
    }
    return added;
  }

  bool has_stored(std::string_view name) const {
    bool found = false;
    walk_block(
        stored_, [&](const std::string& n, const std::string&) { found = found || n == name; }, [](const Lines&) {});
    return found;
  }

  // A reference, so the stored block must outlive the patch. Callers pass a temporary and call
  // run() within the same expression, which keeps it alive long enough.
  const Lines& stored_;
  Lines stored_timing_;
  Written written_;
  bool master_;
  std::array<bool, kGroups.size()> changed_{};
  std::array<bool, kGroups.size()> emitted_{};
  std::multiset<std::int64_t> wanted_;
  std::multimap<std::string, std::size_t> attendees_;  // address -> written line not yet laid over a stored one
  std::multimap<std::string, std::pair<std::size_t, ParsedAttachment>> attachments_;  // by url, the same
  std::set<std::string> seen_;
  Lines out_;
  std::size_t added_at_ = 0;
};

// An occurrence's own VEVENT before the edit: its master's lines without what makes them a series.
Lines occurrence_base(const Lines& master) {
  Lines out{master.front()};
  int depth = 0;
  for (std::size_t i = 1; i + 1 < master.size(); ++i) {
    const std::string marker = line_walk::marker_of(master[i]);
    if (marker.starts_with("BEGIN:")) ++depth;
    const std::string name = line_walk::property_name(master[i]);
    // A nested BEGIN has already raised the depth, and its END lowers it only after this test, so
    // nothing inside a component is dropped.
    const bool series = depth == 0 && (name == "RRULE" || name == "RDATE" || name == "EXDATE" || name == "EXRULE");
    if (!series) out.push_back(master[i]);
    if (marker.starts_with("END:") && depth > 0) --depth;
  }
  out.push_back(master.back());
  return out;
}

Lines trimmed_lines(std::string_view text) {
  Lines lines = line_walk::logical_lines(text);
  while (!lines.empty() && ascii::trim(lines.back()).empty()) lines.pop_back();
  return lines;
}

bool is_calendar(const Lines& lines) {
  return std::any_of(lines.begin(), lines.end(),
                     [](const std::string& l) { return line_walk::marker_of(l) == "BEGIN:VCALENDAR"; });
}

// Positions are worked out again from the index after erase(), which invalidates iterators from
// that point on. An empty `with` simply deletes the span.
void replace_span(Lines& lines, Span span, const Lines& with) {
  const auto first = lines.begin() + static_cast<std::ptrdiff_t>(span.begin);
  lines.erase(first, lines.begin() + static_cast<std::ptrdiff_t>(span.end) + 1);
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(span.begin), with.begin(), with.end());
}

}  // namespace

// Returns `written` as it is when the stored text is no calendar or the written one has no
// complete VEVENT. Only the first VEVENT of `written` is laid in.
std::string patch_stored_vevent(std::string_view stored, std::string_view written) {
  Lines lines = trimmed_lines(stored);
  const Lines fresh_lines = line_walk::logical_lines(written);
  const auto fresh_spans = vevent_spans(fresh_lines);
  if (!is_calendar(lines) || fresh_spans.empty()) return std::string(written);
  const Lines fresh = lines_of(fresh_lines, fresh_spans.front());
  const auto uid = uid_of(fresh);
  const auto occurrence = occurrence_of(fresh);
  // The stored text's own zones name the instants its ids are read at.
  const calendar::tz::ZoneScope own_zones(resource_zones(stored));

  std::optional<Span> same, master, last_of_uid, last;
  std::vector<std::pair<Span, std::optional<WrittenTime>>> of_uid;
  for (const Span span : vevent_spans(lines)) {
    last = span;
    const Lines block = lines_of(lines, span);
    if (uid_of(block) != uid) continue;
    last_of_uid = span;
    auto own = occurrence_of(block);
    if (!own && !master) master = span;
    of_uid.emplace_back(span, std::move(own));
  }
  // One occurrence is one VEVENT whatever form each client wrote its id in: matched by the instant it names.
  std::optional<SeriesFrame> frame;
  if (occurrence)
    frame = frame_of(master ? written_time(lines_of(lines, *master), "DTSTART") : std::nullopt, *occurrence);
  for (const auto& [span, own] : of_uid) {
    const bool both_masters = !own && !occurrence;
    // `frame` is set whenever `occurrence` is, and the && chain tests that first, so the
    // dereference is not reached without a value.
    const bool one_occurrence =
        own && occurrence && same_occurrence(own->value, own->tzid, occurrence->value, occurrence->tzid, *frame);
    if (both_masters || one_occurrence) {
      same = span;
      break;
    }
  }
  if (same) {
    replace_span(lines, *same, BlockPatch(lines_of(lines, *same), fresh).run());
  } else {
    Lines block = fresh;
    // A new exception starts from the master without its recurrence lines, so properties the
    // written text does not speak of carry over from the series; its RECURRENCE-ID comes in
    // through additions(). Without a master the written block goes in as it is.
    if (occurrence && master) block = BlockPatch(occurrence_base(lines_of(lines, *master)), fresh).run();
    // The block goes behind the last VEVENT of its UID, else behind the last VEVENT of all, else
    // ahead of END:VCALENDAR; the end of the text serves only when there is no such line.
    std::size_t at = lines.size();
    if (last_of_uid || last) {
      at = (last_of_uid ? *last_of_uid : *last).end + 1;
    } else {
      for (std::size_t i = lines.size(); i-- > 0;)
        if (line_walk::marker_of(lines[i]) == "END:VCALENDAR") {
          at = i;
          break;
        }
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  }
  // The lines just laid in may name zones that only the written text defines, so that text goes
  // along.
  return with_zone_blocks(joined(lines), {written});
}

// The master stays, having no RECURRENCE-ID. The text is joined anew even if nothing was dropped,
// so its lines end in CRLF and trailing blank lines are gone.
std::string drop_exception_vevents(std::string_view stored, std::string_view uid) {
  Lines lines = trimmed_lines(stored);
  const auto spans = vevent_spans(lines);
  // From the back, so that removing one span does not shift the indexes of those still to be
  // visited.
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    const Lines block = lines_of(lines, *span);
    if (uid_of(block) == uid && occurrence_of(block)) replace_span(lines, *span, {});
  }
  return joined(lines);
}

std::string drop_vevents_where(std::string_view stored, const std::function<bool(std::string_view vevent)>& drop) {
  Lines lines = trimmed_lines(stored);
  const auto spans = vevent_spans(lines);
  for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
    // The predicate runs once per VEVENT, the last one first, on a view of a temporary string, so
    // it must not keep that view beyond the call.
    if (drop(joined(lines_of(lines, *span)))) replace_span(lines, *span, {});
  }
  return joined(lines);
}

}  // namespace brimlet::caldav::ical
