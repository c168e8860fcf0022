#pragma once
// Server texts (mailbox names, failure messages) are compared without case in ASCII only: a locale's rules would
// fold non-ASCII letters differently on different machines.
#include <string>
#include <string_view>

namespace brimlet::sync::imap_provider {

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace brimlet::sync::imap_provider
