#include "caldav/ical/reader.h"

#include <cstdint>

#include "ascii/ascii.h"

namespace brimlet::caldav::ical {
namespace {

// Length of the valid UTF-8 sequence at `at`, or 0.
std::size_t ical_utf8_sequence(std::string_view s, std::size_t at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) len = 2, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, min = 0x10000;
  else return 0;
  if (at + len > s.size()) return 0;
  std::uint32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// The text itself when it is UTF-8, else a copy with each invalid byte replaced by U+FFFD.
std::string_view as_utf8(std::string_view text, std::string& repaired) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t len = ical_utf8_sequence(text, at);
    if (len == 0) break;
    at += len;
  }
  if (at == text.size()) return text;
  repaired.reserve(text.size() + 16);
  repaired.assign(text.substr(0, at));
  while (at < text.size()) {
    const std::size_t len = ical_utf8_sequence(text, at);
    if (len == 0) {
      repaired += "\xEF\xBF\xBD";
      ++at;
    } else {
      repaired.append(text.substr(at, len));
      at += len;
    }
  }
  return repaired;
}

// Double quotes only delimit a value or the items of a list ("a","b" is a,b); a quote inside a value is written
// as the caret form ^'.
std::string decode_param_value(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '"') continue;
    if (raw[i] == '^' && i + 1 < raw.size()) {
      const char next = raw[i + 1];
      if (next == 'n' || next == 'N') {
        out.push_back('\n');
        ++i;
        continue;
      }
      if (next == '\'') {
        out.push_back('"');
        ++i;
        continue;
      }
      if (next == '^') {
        out.push_back('^');
        ++i;
        continue;
      }
    }
    out.push_back(raw[i]);
  }
  return out;
}

// One content line into a property; none for a line without a value colon.
std::optional<Property> read_content_line(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && line[at] != ';' && line[at] != ':') ++at;
  if (at == line.size() || !is_name_token(line.substr(0, at))) return std::nullopt;
  Property prop;
  prop.name = ascii::upper(line.substr(0, at));
  while (line[at] == ';') {
    const std::size_t start = ++at;
    bool quoted = false;
    while (at < line.size() && (quoted || (line[at] != ';' && line[at] != ':'))) {
      if (line[at] == '"') quoted = !quoted;
      ++at;
    }
    if (at == line.size()) return std::nullopt;  // no value colon outside quotes
    const std::string_view param = line.substr(start, at - start);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos || !is_name_token(param.substr(0, eq))) continue;
    prop.params.insert_or_assign(ascii::upper(param.substr(0, eq)), decode_param_value(param.substr(eq + 1)));
  }
  const std::string_view value = line.substr(at + 1);
  prop.value = is_text_value(prop.name, prop.params) ? unescape_text(value) : std::string(value);
  return prop;
}

// The logical lines of a text: folds joined, line ends (LF, CRLF, stray trailing CRs) removed.
template <typename Sink>
void for_each_logical_line(std::string_view text, Sink&& sink) {
  std::string current;
  bool have = false;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(at, end - at);
    at = end + 1;
    // A CR means nothing inside a content line; one left there could end the line for another reader.
    std::string without_cr;
    if (piece.find('\r') != std::string_view::npos) {
      for (char c : piece)
        if (c != '\r') without_cr.push_back(c);
      piece = without_cr;
    }
    if (have && !piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) {
      current.append(piece.substr(1));
      continue;
    }
    if (have && !sink(std::string_view(current))) return;
    current.assign(piece);
    have = true;
  }
  if (have) sink(std::string_view(current));
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A kind as an error names it: a hostile line may be a megabyte long.
std::string named_kind(std::string_view kind) {
  constexpr std::size_t kShown = 40;
  if (kind.size() <= kShown) return std::string(kind);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(kind[cut]) & 0xC0) == 0x80) --cut;
  return std::string(kind.substr(0, cut)) + "...";
}

}  // namespace

std::string unescape_text(std::string_view value) {
  if (value.find('\\') == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[i + 1];
      if (next == '\\' || next == ',' || next == ';' || next == ':') {
        out.push_back(next);
        ++i;
        continue;
      }
      if (next == 'n' || next == 'N') {
        out.push_back('\n');
        ++i;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

std::optional<Calendar> read_calendar(std::string_view raw, std::string& error) {
  std::string repaired;
  const std::string_view text = as_utf8(raw, repaired);
  Calendar calendar;
  bool found = false, in_calendar = false;
  std::vector<Component> open;  // innermost last
  // Kinds of the components below `kMaxNesting`, innermost last: matched like the others, read into nothing.
  std::vector<std::string> passed_over;
  error.clear();
  for_each_logical_line(text, [&](std::string_view line) {
    if (trim_blanks(line).empty()) return true;
    const bool begins = line.size() > 6 && ascii::ieq(line.substr(0, 6), "BEGIN:");
    const bool ends = line.size() > 4 && ascii::ieq(line.substr(0, 4), "END:");
    if (!in_calendar) {
      if (begins && ascii::ieq(trim_blanks(line.substr(6)), "VCALENDAR")) in_calendar = found = true;
      return true;  // anything outside a VCALENDAR is not ours to read
    }
    if (begins) {
      std::string kind = ascii::upper(trim_blanks(line.substr(6)));
      if (!passed_over.empty() || open.size() >= static_cast<std::size_t>(kMaxNesting)) {
        if (passed_over.empty()) ++calendar.passed_over;
        passed_over.push_back(std::move(kind));
        return true;
      }
      open.emplace_back().kind = std::move(kind);
      return true;
    }
    if (ends && !passed_over.empty()) {
      const std::string_view kind = trim_blanks(line.substr(4));
      if (!ascii::ieq(kind, passed_over.back())) {
        error = "END:" + named_kind(kind) + " inside " + named_kind(passed_over.back());
        return false;
      }
      passed_over.pop_back();
      return true;
    }
    if (!passed_over.empty()) return true;  // a property of a component passed over
    if (ends) {
      const std::string_view kind = trim_blanks(line.substr(4));
      if (open.empty()) {
        if (!ascii::ieq(kind, "VCALENDAR")) {
          error = "END:" + named_kind(kind) + " closes the calendar";
          return false;
        }
        in_calendar = false;
        return true;
      }
      if (!ascii::ieq(kind, open.back().kind)) {
        error = "END:" + named_kind(kind) + " inside " + named_kind(open.back().kind);
        return false;
      }
      Component done = std::move(open.back());
      open.pop_back();
      (open.empty() ? calendar.components : open.back().components).push_back(std::move(done));
      return true;
    }
    auto prop = read_content_line(line);
    // A line without a value is passed over, and so is a BEGIN or END that marks nothing ("BEGIN;X=1:VEVENT"):
    // written back it would open or close a component.
    if (!prop || prop->name == "BEGIN" || prop->name == "END") return true;
    if (open.empty())
      calendar.properties.push_back(std::move(*prop));
    else
      open.back().add(std::move(*prop));
    return true;
  });
  if (!error.empty()) return std::nullopt;
  if (!found) {
    error = "no VCALENDAR";
    return std::nullopt;
  }
  if (!passed_over.empty()) {
    error = "BEGIN:" + named_kind(passed_over.back()) + " is never closed";
    return std::nullopt;
  }
  if (!open.empty()) {
    error = "BEGIN:" + named_kind(open.back().kind) + " is never closed";
    return std::nullopt;
  }
  // A calendar whose components all closed but whose own END is missing lost nothing, so it is read.
  return calendar;
}

}  // namespace brimlet::caldav::ical
