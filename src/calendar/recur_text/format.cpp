/*
 * Shortens dash-and-colon date texts by plain character work, without checking that they hold a
 * real date.
 */
#include "calendar/recur_text/format.h"

namespace brimlet::calendar::recur_text::format {

std::string to_rfc5545_compact(std::string_view value) {
  std::string out;
  for (char c : value)
    if (c != '-' && c != ':' && c != ' ') out.push_back(c);
  // The Z is set aside first, so cutting the fraction cannot lose it: 2024-01-02T03:04:05.678Z
  // gives 20240102T030405Z.
  const bool utc = !out.empty() && out.back() == 'Z';
  if (utc) out.pop_back();
  if (auto dot = out.find('.'); dot != std::string::npos) out.resize(dot);
  if (utc) out.push_back('Z');
  return out;
}

std::string date_head8(std::string_view text) {
  // A UTF-8 continuation byte does not begin a character.
  if (text.size() > 8 && (static_cast<unsigned char>(text[8]) & 0xC0) != 0x80) return std::string(text.substr(0, 8));
  return std::string(text);
}

}  // namespace brimlet::calendar::recur_text::format
