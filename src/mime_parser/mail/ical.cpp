#include "mime_parser/mail/ical.h"

#include "mime_parser/mail/text_util.h"

namespace brimlet::mime_parser::mail {

namespace {

// Content lines: CR LF read as LF, a line starting with a space or tab continues the previous one.
std::vector<std::string> unfold(std::string_view text) {
  std::vector<std::string> lines;
  std::string cur;
  bool have = false;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && have) {
      cur.append(line.substr(1));
    } else {
      if (have) lines.push_back(std::move(cur));
      cur.assign(line);
      have = true;
    }
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  if (have) lines.push_back(std::move(cur));
  return lines;
}

// The position of the ':' that separates name and parameters from the value (outside double quotes).
std::size_t value_colon(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<std::string> parse_ical_method(std::string_view text) {
  int begins = 0;
  for (const auto& line : unfold(text)) {
    // Only the calendar's own header counts: a METHOD inside a component is not the calendar's.
    if (line.size() >= 6 && ascii_ieq(std::string_view(line).substr(0, 6), "BEGIN:") && ++begins == 2) break;
    if (line.size() < 7 || !ascii_ieq(std::string_view(line).substr(0, 7), "METHOD:")) continue;
    std::string_view v = trim_ws(std::string_view(line).substr(7));
    if (v.empty()) continue;
    return ascii_upper(v);
  }
  return std::nullopt;
}

std::optional<IcalEvent> parse_vevent(std::string_view text) {
  auto lines = unfold(text);
  bool in_calendar = false, in_event = false;
  IcalEvent ev;
  for (const auto& l : lines) {
    std::string_view line = trim_ws(l);
    if (!in_calendar) {
      if (ascii_ieq(line, "BEGIN:VCALENDAR")) in_calendar = true;
      continue;
    }
    if (!in_event) {
      if (ascii_ieq(line, "BEGIN:VEVENT")) in_event = true;
      continue;
    }
    if (ascii_ieq(line, "END:VEVENT")) return ev;
    std::size_t colon = value_colon(line);
    if (colon == std::string_view::npos) continue;
    std::string_view head = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    std::size_t semi = head.find(';');
    if (!ascii_ieq(head.substr(0, semi), "ATTENDEE")) continue;
    IcalAttendee a;
    if (value.size() >= 7 && ascii_ieq(value.substr(0, 7), "mailto:")) value.remove_prefix(7);
    a.address = std::string(trim_ws(value));
    while (semi != std::string_view::npos) {
      std::size_t next = head.find(';', semi + 1);
      std::string_view param = head.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos
                                                                                     : next - semi - 1);
      std::size_t eq = param.find('=');
      if (eq != std::string_view::npos && ascii_ieq(param.substr(0, eq), "PARTSTAT")) {
        std::string_view v = param.substr(eq + 1);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        a.partstat = std::string(v);
      }
      semi = next;
    }
    ev.attendees.push_back(std::move(a));
  }
  return std::nullopt;  // no complete VEVENT
}

std::optional<std::string> invite_type_label(std::string_view method, const std::vector<IcalAttendee>* attendees,
                                             std::optional<std::string_view> sender) {
  if (method == "REQUEST") return "invited";
  if (method == "CANCEL") return "cancelled";
  if (method != "REPLY" && method != "COUNTER") return std::nullopt;
  if (attendees == nullptr || attendees->empty()) return std::nullopt;
  const IcalAttendee* pick = &attendees->front();
  if (sender) {
    for (const auto& a : *attendees) {
      if (ascii_ieq(a.address, *sender)) {
        pick = &a;
        break;
      }
    }
  }
  if (!pick->partstat) return std::nullopt;
  std::string ps = ascii_upper(*pick->partstat);
  if (ps == "ACCEPTED") return "accepted";
  if (ps == "DECLINED") return "declined";
  if (ps == "TENTATIVE") return "tentative";
  return std::nullopt;
}

}  // namespace brimlet::mime_parser::mail
