#include "logging/excerpt.h"

#include <fmt/format.h>

namespace brimlet::logging {

std::string excerpt(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t cut = max_bytes;
  // Back up over continuation bytes to the start of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}…({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace brimlet::logging
