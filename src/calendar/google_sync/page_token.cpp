#include "calendar/google_sync/page_token.h"

namespace brimlet::calendar::google_sync {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

void skip_blanks(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_blank(text[at])) ++at;
}

// From the opening quote to past the closing one; false when the string does not end.
bool skip_string(std::string_view text, std::size_t& at, bool& escaped) {
  for (++at; at < text.size();) {
    const char c = text[at];
    if (c == '\\') {
      escaped = true;
      at += 2;
      continue;
    }
    ++at;
    if (c == '"') return true;
  }
  return false;
}

// Past one value of any kind; strings inside objects and arrays are skipped whole, so their brackets never count.
bool skip_value(std::string_view text, std::size_t& at) {
  bool escaped = false;
  if (at >= text.size()) return false;
  if (text[at] == '"') return skip_string(text, at, escaped);
  if (text[at] != '{' && text[at] != '[') {
    while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']' && !is_blank(text[at])) ++at;
    return true;
  }
  int depth = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      if (!skip_string(text, at, escaped)) return false;
      continue;
    }
    ++at;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> scan_next_page_token(std::string_view text) {
  std::size_t at = 0;
  skip_blanks(text, at);
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  ++at;
  while (true) {
    skip_blanks(text, at);
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t key_start = at + 1;
    bool key_escaped = false;
    if (!skip_string(text, at, key_escaped)) return std::nullopt;
    const std::string_view key = text.substr(key_start, at - 1 - key_start);
    skip_blanks(text, at);
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    ++at;
    skip_blanks(text, at);
    if (!key_escaped && key == "nextPageToken") {
      if (at >= text.size() || text[at] != '"') return std::nullopt;
      const std::size_t value_start = at + 1;
      bool value_escaped = false;
      if (!skip_string(text, at, value_escaped) || value_escaped) return std::nullopt;
      return std::string(text.substr(value_start, at - 1 - value_start));
    }
    if (!skip_value(text, at)) return std::nullopt;
    skip_blanks(text, at);
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    ++at;
  }
}

}  // namespace brimlet::calendar::google_sync
