#include "subscription/feed_property.h"

#include "ascii/ascii.h"

namespace brimlet::subscription::ics_fetcher {

std::optional<std::string> extract_property(std::string_view text, std::string_view name) {
  const std::string upper_name = ascii::upper(name);
  // One logical line at a time (a line break followed by one blank or tab joins the lines), so that a feed of
  // many megabytes is never copied whole.
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    line.clear();
    while (i < text.size()) {
      const char c = text[i];
      if (c == '\r' || c == '\n') {
        std::size_t after = i + 1;
        if (c == '\r' && after < text.size() && text[after] == '\n') ++after;
        i = after;
        if (after < text.size() && (text[after] == ' ' || text[after] == '\t')) {
          ++i;
          continue;
        }
        break;
      }
      line.push_back(c);
      ++i;
    }
    if (line.size() < upper_name.size()) continue;
    bool match = true;
    for (std::size_t k = 0; k < upper_name.size(); ++k) {
      if (ascii::to_upper(line[k]) != upper_name[k]) {
        match = false;
        break;
      }
    }
    if (!match) continue;
    const std::size_t colon = line.find(':', upper_name.size());
    if (colon == std::string::npos) continue;
    const std::string_view value = ascii::trim(std::string_view(line).substr(colon + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace brimlet::subscription::ics_fetcher
