/*
 * Splits card text into logical lines in two passes, first joining folded lines, then
 * quoted-printable soft breaks, and checks on those lines that a text is one closed card. Each raw
 * part is a view into the caller's text, so that text must outlive the returned lines.
 */
#include "contacts/vcard/card_lines.h"

#include "ascii/ascii.h"
#include "contacts/vcard/vcard.h"

namespace brimlet::contacts::vcard {
namespace {

// The encoding is looked for only ahead of the first colon, so a plain value that ends in "=",
// such as a base64 one, is not joined to the next line.
bool soft_broken(const std::string& line) {
  if (line.empty() || line.back() != '=') return false;
  const auto colon = line.find(':');
  return colon != std::string::npos && params_has_quoted_printable(std::string_view(line).substr(0, colon));
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool closed_card(std::string_view text) {
  std::vector<std::string> open;  // the components begun and not yet ended, outermost first
  bool closed = false;
  for (const auto& line : content_lines(text)) {
    const std::string_view logical = trimmed(line.text);
    if (logical.empty()) continue;
    // Blank lines were skipped above, so they may follow the last END; anything else there, even a
    // second card, fails.
    if (closed) return false;
    const auto colon = logical.find(':');
    const std::string_view name = colon == std::string_view::npos ? logical : trimmed(logical.substr(0, colon));
    const std::string value =
        ascii::upper(colon == std::string_view::npos ? std::string_view() : trimmed(logical.substr(colon + 1)));
    if (ascii::ieq(name, "BEGIN")) {
      if (open.empty() && value != "VCARD") return false;
      open.push_back(value);
    } else if (ascii::ieq(name, "END")) {
      // BEGIN:VCARD, BEGIN:X, END:VCARD fails here, as X is still the innermost open component.
      // The empty test guards back().
      if (open.empty() || open.back() != value) return false;
      open.pop_back();
      closed = open.empty();
    } else if (open.empty()) {
      return false;
    }
  }
  return closed;
}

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
      // Physical lines are adjacent in the text, so stretching the view to this line's end covers
      // the fold and its line break too.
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
    // Runs after unfolding, so the "=" is tested at the end of the whole logical line. It loops
    // because the joined line may end in "=" again; on the last line the "=" stays.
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
