#pragma once
// A text as one word of a shell command line, whatever it holds.
#include <string>

namespace brimlet::testing {

inline std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace brimlet::testing
