/*
 * Converts between a list of category names and the single text stored for a contact. Joining
 * cleans, sorts and escapes the names; splitting undoes the escapes and cleans again, so stored
 * text with blank entries or stray spaces is tolerated. Lookup goes through the split, and so
 * compares decoded names.
 */
#include "contacts/categories.h"

#include <algorithm>

#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::categories {

using mime_parser::mail::trim_unicode_ws;

std::string escape_category(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Backslashes are doubled so that a name holding a backslash followed by n does not come back
    // as a line feed.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ',') {
      out += "\\,";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> join_categories(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& name : names) push_trimmed(kept, name);
  if (kept.empty()) return std::nullopt;
  // unique drops only neighbouring duplicates, so the sort must come first. " b", "a,c" and "b"
  // end up as a\,c,b.
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  std::string out;
  for (const auto& name : kept) {
    if (!out.empty()) out += ',';
    out += escape_category(name);
  }
  return out;
}

void push_trimmed(std::vector<std::string>& out, std::string_view name) {
  auto trimmed = trim_unicode_ws(name);
  if (!trimmed.empty()) out.emplace_back(trimmed);
}

std::vector<std::string> split_categories(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  std::string current;
  const std::string& s = *text;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ',') {
      push_trimmed(out, current);
      current.clear();
    } else if (c == '\\' && i + 1 < s.size()) {
      const char next = s[++i];
      current += (next == 'n' || next == 'N') ? '\n' : next;
    } else {
      current += c;
    }
  }
  // The last name has no comma after it.
  push_trimmed(out, current);
  return out;
}

bool contains_category(const std::optional<std::string>& text, std::string_view category) {
  auto wanted = trim_unicode_ws(category);
  if (wanted.empty()) return false;
  for (const auto& name : split_categories(text)) {
    if (name == wanted) return true;
  }
  return false;
}

}  // namespace brimlet::contacts::categories
