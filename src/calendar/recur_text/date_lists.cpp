#include "calendar/recur_text/date_lists.h"

#include "calendar/recur_text/rule_parts.h"

namespace brimlet::calendar::recur_text::date_lists {
namespace {

constexpr std::string_view kLineName = "RDATE";

// Whether every value of the property, read in its own frame, means what it means read in the start's frame.
bool framed_as_start(const DateProperty& p, StartFrame start, const std::optional<std::string>& start_tzid) {
  if (start == StartFrame::date) return true;
  if (p.tzid) return start == StartFrame::zoned && start_tzid && *p.tzid == *start_tzid;
  if (start == StartFrame::floating) return true;
  // Without a TZID a value is an instant when it ends in "Z" (a period by its start), else floating.
  std::string_view rest = p.values;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view item = rule_parts::trim(rest.substr(0, comma));
    item = rule_parts::trim(item.substr(0, item.find('/')));
    if (!item.empty() && !item.ends_with('Z')) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// A parameter value as a property line carries it: quoted when it holds a character that ends a value.
std::string param_value(std::string_view value) {
  if (value.find_first_of(":;,") == std::string_view::npos) return std::string(value);
  return "\"" + std::string(value) + "\"";
}

std::string line_of(const DateProperty& p) {
  std::string out(kLineName);
  if (p.value_type) out += ";VALUE=" + param_value(*p.value_type);
  if (p.tzid) out += ";TZID=" + param_value(*p.tzid);
  return out + ":" + p.values;
}

// One stored line: its TZID (none without) and its values; none for a line that is not an RDATE line.
struct Line {
  std::optional<std::string_view> tzid;
  std::string_view values;
};
std::optional<Line> read_line(std::string_view line) {
  if (!line.starts_with(kLineName)) return std::nullopt;
  line.remove_prefix(kLineName.size());
  Line out;
  bool quoted = false;
  std::size_t param_start = 0;
  auto take_param = [&](std::size_t end) {
    const std::string_view param = line.substr(param_start, end - param_start);
    if (param.starts_with("TZID=")) {
      std::string_view value = param.substr(5);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      out.tzid = value;
    }
    param_start = end + 1;
  };
  for (std::size_t at = 0; at < line.size(); ++at) {
    const char c = line[at];
    if (c == '"') quoted = !quoted;
    if (quoted || (c != ';' && c != ':')) continue;
    take_param(at);
    if (c == ':') {
      out.values = line.substr(at + 1);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> stored_text(const std::vector<DateProperty>& properties, StartFrame start,
                                       const std::optional<std::string>& start_tzid) {
  if (properties.empty()) return std::nullopt;
  bool joined = true;
  for (const auto& p : properties) joined = joined && framed_as_start(p, start, start_tzid);
  std::string out;
  for (const auto& p : properties) {
    if (!out.empty()) out.push_back(joined ? ',' : '\n');
    out += joined ? p.values : line_of(p);
  }
  return out;
}

std::vector<DateList> read_stored(std::string_view stored) {
  if (!rule_parts::trim(stored).starts_with(kLineName)) return {DateList{DateList::Frame::event, {}, stored}};
  std::vector<DateList> out;
  while (!stored.empty()) {
    const auto end = stored.find('\n');
    const auto line = read_line(rule_parts::trim(stored.substr(0, end)));
    stored.remove_prefix(end == std::string_view::npos ? stored.size() : end + 1);
    if (!line || rule_parts::trim(line->values).empty()) continue;
    if (line->tzid)
      out.push_back({DateList::Frame::zone, *line->tzid, line->values});
    else
      out.push_back({DateList::Frame::floating, {}, line->values});
  }
  return out;
}

}  // namespace brimlet::calendar::recur_text::date_lists
