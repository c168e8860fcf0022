#include "caldav/ical/line_walk.h"

#include "ascii/ascii.h"
#include "caldav/ical/text_input.h"

namespace brimlet::caldav::ical::line_walk {

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string> lines(std::string_view text) {
  const std::string unfolded = unfold_lines(text);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < unfolded.size()) {
    std::size_t end = unfolded.find('\n', start);
    if (end == std::string::npos) end = unfolded.size();
    out.emplace_back(trim(std::string_view(unfolded).substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string_view piece = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    if (piece.ends_with('\r')) piece.remove_suffix(1);
    if (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t') && !lines.empty()) {
      lines.back() += "\r\n";
      lines.back() += piece;
    } else {
      lines.emplace_back(piece);
    }
  }
  return lines;
}

std::string unfolded(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\r' && i + 2 < line.size() && line[i + 1] == '\n' && (line[i + 2] == ' ' || line[i + 2] == '\t')) {
      i += 2;
      continue;
    }
    out.push_back(line[i]);
  }
  return out;
}

std::string marker_of(std::string_view line) { return ascii::upper(ascii::trim(unfolded(line))); }

std::string property_name(std::string_view line) {
  const std::string flat = unfolded(line);
  return ascii::upper(ascii::trim(std::string_view(flat).substr(0, flat.find_first_of(":;"))));
}

}  // namespace brimlet::caldav::ical::line_walk
