/*
 * Walks the top-level members of an object's text with one forward-moving cursor and cuts the
 * wanted value out by position. member_text drives the Scanner: it notes the cursor before a key
 * or value, lets a skip step run past it, and takes the slice between. Values are stepped over by
 * their structure and not decoded, so their spelling reaches the caller byte for byte.
 */
#include "json_input/member_text.h"

#include <nlohmann/json.hpp>

#include <string>

namespace brimlet::json_input {
namespace {

struct Scanner {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at >= text.size(); }
  void skip_blanks() {
    while (!done() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  }
  bool take(char c) {
    skip_blanks();
    if (done() || text[at] != c) return false;
    ++at;
    return true;
  }
  // A string with its quotes; `at` is on the opening quote.
  bool skip_string() {
    for (++at; !done(); ++at) {
      // This step and the loop's own pass over the backslash and the character after it, so `\"`
      // does not end the string.
      if (text[at] == '\\') {
        ++at;
      } else if (text[at] == '"') {
        ++at;
        return true;
      }
    }
    return false;
  }
  // One value of any kind; brackets inside strings do not count.
  bool skip_value() {
    skip_blanks();
    if (done()) return false;
    if (text[at] == '"') return skip_string();
    if (text[at] == '{' || text[at] == '[') {
      // One counter serves both bracket kinds: `{"a":[1]}` goes 1, 2, 1, 0 and ends just past the
      // last brace.
      std::size_t depth = 0;
      while (!done()) {
        const char c = text[at];
        if (c == '"') {
          if (!skip_string()) return false;
          // skip_string already stands past the closing quote; another step would lose the
          // character there, perhaps the closing bracket.
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) {
          ++at;
          return true;
        }
        ++at;
      }
      return false;
    }
    const std::size_t start = at;
    while (!done() && text[at] != ',' && text[at] != '}' && text[at] != ']' && text[at] != ' ' && text[at] != '\t' &&
           text[at] != '\n' && text[at] != '\r')
      ++at;
    // A missing value, as in `{"a":}`, leaves the cursor in place and fails.
    return at > start;
  }
};

// `quoted` must include both quotes. Only a key with a backslash pays for decoding, and one the
// library cannot decode matches nothing.
bool key_is(std::string_view quoted, std::string_view key) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  const auto decoded = nlohmann::json::parse(quoted, nullptr, /*allow_exceptions=*/false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == key;
}

}  // namespace

// The result is a view into `object_text` and lives no longer than that text.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  Scanner s{object_text};
  if (!s.take('{')) return std::nullopt;
  std::optional<std::string_view> found;
  if (s.take('}')) return std::nullopt;
  while (true) {
    s.skip_blanks();
    if (s.done() || s.text[s.at] != '"') return std::nullopt;
    const std::size_t key_start = s.at;
    if (!s.skip_string()) return std::nullopt;
    const std::string_view quoted = object_text.substr(key_start, s.at - key_start);
    if (!s.take(':')) return std::nullopt;
    s.skip_blanks();
    const std::size_t value_start = s.at;
    if (!s.skip_value()) return std::nullopt;
    // Held back until the closing brace, since a later duplicate may replace it or the text may
    // break off.
    if (key_is(quoted, key)) found = object_text.substr(value_start, s.at - value_start);
    if (s.take(',')) continue;
    if (s.take('}')) return found;
    return std::nullopt;
  }
}

}  // namespace brimlet::json_input
