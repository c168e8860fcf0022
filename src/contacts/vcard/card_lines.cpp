#include "contacts/vcard/card_lines.h"

#include "contacts/vcard/vcard.h"

namespace brimlet::contacts::vcard {
namespace {

bool soft_broken(const std::string& line) {
  if (line.empty() || line.back() != '=') return false;
  const auto colon = line.find(':');
  return colon != std::string::npos && params_has_quoted_printable(std::string_view(line).substr(0, colon));
}

}  // namespace

std::vector<ContentLine> content_lines(std::string_view text) {
  std::vector<ContentLine> folded;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto feed = text.find('\n', at);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed + 1;
    std::string_view physical = text.substr(at, (feed == std::string_view::npos ? text.size() : feed) - at);
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    const bool continues =
        !folded.empty() && !physical.empty() && (physical.front() == ' ' || physical.front() == '\t');
    if (continues) {
      auto& previous = folded.back();
      previous.text.append(physical.substr(1));
      previous.raw = text.substr(previous.raw.data() - text.data(), end - (previous.raw.data() - text.data()));
    } else {
      folded.push_back({text.substr(at, end - at), std::string(physical)});
    }
    at = end;
  }
  std::vector<ContentLine> out;
  out.reserve(folded.size());
  for (std::size_t i = 0; i < folded.size(); ++i) {
    ContentLine line = std::move(folded[i]);
    while (soft_broken(line.text) && i + 1 < folded.size()) {
      line.text.pop_back();
      line.text += folded[++i].text;
      const std::size_t start = line.raw.data() - text.data();
      line.raw = text.substr(start, folded[i].raw.data() + folded[i].raw.size() - line.raw.data());
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace brimlet::contacts::vcard
