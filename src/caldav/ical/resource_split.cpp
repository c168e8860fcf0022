/*
 * Cuts a calendar text into its own property lines and its top-level components, then builds new
 * texts from those pieces: one per UID, several joined into one, or one without a given UID. cut()
 * does the parsing for all of them in a single pass, with note_logical() recording each
 * component's UID, zone id and the zones it names. The public functions work on the resulting
 * Pieces and share no state between calls. A rebuilt text has its lines as received, but with CRLF
 * endings and without empty lines.
 */
#include "caldav/ical/resource_split.h"

#include <set>

#include "ascii/ascii.h"

namespace brimlet::caldav::ical {
namespace {

// One top-level component of a calendar text: its raw lines (folds kept) and what the split needs of it.
struct Block {
  std::string kind;
  std::string text;
  std::string uid;             // VEVENT, VTODO
  std::string tzid;            // VTIMEZONE
  std::set<std::string> zones;  // TZID parameters its lines name
};

struct Pieces {
  bool calendar = false;
  std::string head;  // the calendar's own property lines
  std::vector<Block> blocks;
};

// The views point into `text` and hold only as long as it does. CRLF and bare LF both end a line,
// and a final line break adds no empty line after it.
std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    start = end + 1;
  }
  return out;
}

std::string_view value_after_colon(std::string_view logical) {
  // The first colon outside a quoted parameter value ends the name and parameters.
  bool quoted = false;
  for (std::size_t i = 0; i < logical.size(); ++i) {
    if (logical[i] == '"') quoted = !quoted;
    if (logical[i] == ':' && !quoted) return logical.substr(i + 1);
  }
  return {};
}

void note_logical(Block& block, std::string_view logical, int depth) {
  if (depth == 1 && logical.size() > 4 && ascii::ieq(logical.substr(0, 4), "UID:")) {
    block.uid = std::string(ascii::trim(logical.substr(4)));
  }
  if (depth == 1 && block.kind == "VTIMEZONE" && logical.size() > 5 && ascii::ieq(logical.substr(0, 5), "TZID:")) {
    block.tzid = std::string(ascii::trim(logical.substr(5)));
  }
  // Only the name and parameters are searched, so a `;TZID=` inside a description names no zone.
  // Upper-casing keeps the length, so positions in `upper` hold in `logical`, where the zone is
  // read in its own case: in DTSTART;TZID=Europe/Berlin:20240101T090000 `at` is 7, `begin` is 13
  // and the zone runs to the colon.
  std::string upper = ascii::upper(logical.substr(0, logical.size() - value_after_colon(logical).size()));
  for (auto at = upper.find(";TZID="); at != std::string::npos; at = upper.find(";TZID=", at + 1)) {
    std::size_t begin = at + 6, end = begin;
    std::string zone;
    if (begin < logical.size() && logical[begin] == '"') {
      end = logical.find('"', begin + 1);
      if (end == std::string_view::npos) break;
      zone = std::string(logical.substr(begin + 1, end - begin - 1));
    } else {
      while (end < logical.size() && logical[end] != ';' && logical[end] != ':') ++end;
      zone = std::string(logical.substr(begin, end - begin));
    }
    block.zones.insert(std::move(zone));
  }
}

// `depth` is 0 among the calendar's own lines and counts the open components below that. Only a
// component opened at depth 0 starts a Block; nested ones, such as a VALARM, add their lines to
// it. The result is empty, with `calendar` false, when the first BEGIN is not VCALENDAR or the
// calendar has no end. What follows END:VCALENDAR is not read.
Pieces cut(std::string_view text) {
  Pieces out;
  int depth = 0;
  Block current;
  std::string logical;
  auto flush_logical = [&] {
    if (!logical.empty() && depth >= 1 && !current.kind.empty()) note_logical(current, logical, depth);
    logical.clear();
  };
  for (auto line : raw_lines(text)) {
    const bool folded = !line.empty() && (line.front() == ' ' || line.front() == '\t');
    if (folded) {
      logical += line.substr(1);
      if (depth >= 1 && !current.kind.empty()) (current.text += line) += "\r\n";
      else if (depth == 0 && out.calendar) (out.head += line) += "\r\n";
      continue;
    }
    // A logical line is complete only when the next unfolded line arrives, so it is noted here,
    // before a BEGIN or END changes the depth it belongs to.
    flush_logical();
    const auto trimmed = ascii::rtrim(line);
    if (trimmed.size() > 6 && ascii::ieq(trimmed.substr(0, 6), "BEGIN:")) {
      const std::string kind = ascii::upper(ascii::trim(trimmed.substr(6)));
      if (!out.calendar) {
        if (kind != "VCALENDAR") return {};
        out.calendar = true;
        continue;
      }
      if (depth == 0) current = Block{kind, {}, {}, {}, {}};
      ++depth;
      (current.text += line) += "\r\n";
      continue;
    }
    if (trimmed.size() > 4 && ascii::ieq(trimmed.substr(0, 4), "END:")) {
      const std::string kind = ascii::upper(ascii::trim(trimmed.substr(4)));
      if (depth == 0) {
        if (kind == "VCALENDAR") return out;
        continue;
      }
      (current.text += line) += "\r\n";
      if (--depth == 0) {
        out.blocks.push_back(std::move(current));
        current = Block{};
      }
      continue;
    }
    if (!out.calendar || line.empty()) continue;
    if (depth == 0) {
      (out.head += line) += "\r\n";
      continue;
    }
    (current.text += line) += "\r\n";
    logical = std::string(line);
  }
  // A calendar that never ends is not cut.
  return {};
}

// A VJOURNAL, or a VEVENT without a UID, belongs to no UID: split_resource_by_uid() puts it in no
// part, while drop_uid() keeps it.
bool has_uid(const Block& b) { return (b.kind == "VEVENT" || b.kind == "VTODO") && !b.uid.empty(); }

}  // namespace

std::map<std::string, std::string> split_resource_by_uid(std::string_view text) {
  Pieces pieces = cut(text);
  std::map<std::string, std::string> out;
  if (!pieces.calendar) return out;
  // Holds pointers into pieces.blocks, which must stay unchanged until the parts are built. A
  // series' master and its overrides share a UID and so end up in one part, in the order received.
  std::map<std::string, std::vector<const Block*>> by_uid;
  std::map<std::string, const Block*> zones;
  for (const auto& b : pieces.blocks) {
    if (has_uid(b)) by_uid[b.uid].push_back(&b);
    if (b.kind == "VTIMEZONE" && !b.tzid.empty()) zones.try_emplace(b.tzid, &b);
  }
  if (by_uid.size() < 2) return out;
  for (const auto& [uid, blocks] : by_uid) {
    std::set<std::string> named;
    for (const auto* b : blocks) named.insert(b->zones.begin(), b->zones.end());
    std::string part = "BEGIN:VCALENDAR\r\n" + pieces.head;
    for (const auto& zone : named) {
      auto found = zones.find(zone);
      if (found != zones.end()) part += found->second->text;
    }
    for (const auto* b : blocks) part += b->text;
    part += "END:VCALENDAR\r\n";
    out.emplace(uid, std::move(part));
  }
  return out;
}

bool holds_only_uid(std::string_view text, std::string_view uid) {
  const Pieces pieces = cut(text);
  bool held = false;
  for (const auto& b : pieces.blocks) {
    if (!has_uid(b)) continue;
    if (b.uid != uid) return false;
    held = true;
  }
  return held;
}

std::string join_resource_texts(std::string_view own, const std::vector<std::string>& others) {
  if (others.empty()) return std::string(own);
  Pieces first = cut(own);
  if (!first.calendar) return std::string(own);
  std::set<std::string> zones, uids;
  for (const auto& b : first.blocks) {
    if (b.kind == "VTIMEZONE") zones.insert(b.tzid);
    if (has_uid(b)) uids.insert(b.uid);
  }
  std::string body;
  for (const auto& b : first.blocks) body += b.text;
  std::string added_zones, added;
  for (const auto& other : others) {
    // A UID comes from the first text that has it: a row written before the resource was cut still holds the
    // whole resource, the changed UID's old copy included.
    Pieces more = cut(other);
    // Kept apart until the whole text is read: with a UID put into `uids` at once, the first block
    // of a series would shut out its own overrides that follow.
    std::set<std::string> taken;
    for (const auto& b : more.blocks) {
      if (b.kind == "VTIMEZONE") {
        if (zones.insert(b.tzid).second) added_zones += b.text;
      } else if (has_uid(b) && !uids.contains(b.uid)) {
        added += b.text;
        taken.insert(b.uid);
      }
    }
    uids.insert(taken.begin(), taken.end());
  }
  return "BEGIN:VCALENDAR\r\n" + first.head + added_zones + body + added + "END:VCALENDAR\r\n";
}

std::string part_of_uid(std::string_view text, std::string_view uid) {
  auto parts = split_resource_by_uid(text);
  const auto own = parts.find(std::string(uid));
  return own == parts.end() ? std::string(text) : std::move(own->second);
}

std::string drop_uid(std::string_view text, std::string_view uid) {
  Pieces pieces = cut(text);
  if (!pieces.calendar) return std::string(text);
  std::set<std::string> named;
  bool dropped = false;
  for (const auto& b : pieces.blocks) {
    if (has_uid(b) && b.uid == uid) dropped = true;
    else named.insert(b.zones.begin(), b.zones.end());
  }
  if (!dropped) return std::string(text);
  std::string out = "BEGIN:VCALENDAR\r\n" + pieces.head;
  for (const auto& b : pieces.blocks) {
    if (has_uid(b) && b.uid == uid) continue;
    // A zone stays only if a remaining component names it, which is why the names are gathered in
    // a pass of their own before the first block is written.
    if (b.kind == "VTIMEZONE" && !named.contains(b.tzid)) continue;
    out += b.text;
  }
  return out + "END:VCALENDAR\r\n";
}

}  // namespace brimlet::caldav::ical
