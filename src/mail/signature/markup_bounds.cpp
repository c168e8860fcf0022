#include "mail/signature/markup_bounds.h"

#include <algorithm>
#include <array>
#include <vector>

#include "ascii/ascii.h"

namespace brimlet::mail::signature::sanitize {
namespace {

constexpr auto kVoidNames = std::to_array<std::string_view>({"area", "base", "br", "col", "embed", "hr", "img",
                                                             "input", "keygen", "link", "meta", "param", "source",
                                                             "track", "wbr", "basefont", "bgsound", "frame"});
// A start tag of these closes an open one of the same name at the top, in the parser as here.
constexpr auto kSelfClosingSiblings =
    std::to_array<std::string_view>({"p", "li", "dt", "dd", "td", "th", "tr", "option"});

bool bounds_is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool bounds_is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
// The tag name at `i` (just after "<" or "</"), lower-cased; `i` moves past it.
std::string bounds_tag_name(std::string_view s, std::size_t& i) {
  std::string name;
  while (i < s.size() && !bounds_is_space(s[i]) && s[i] != '/' && s[i] != '>') name += ascii::to_lower(s[i++]);
  return name;
}

// From `i` (after the name) to just past the tag's ">", as the tokenizer reads attributes (a quoted value may
// hold ">"); attributes past the bound are not copied.
void bounds_copy_attributes(std::string_view s, std::size_t& i, std::string& out) {
  std::size_t attributes = 0;
  bool keep = true;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '>') {
      out += c;
      ++i;
      return;
    }
    if (bounds_is_space(c) || c == '/') {
      out += c;
      ++i;
      continue;
    }
    // An attribute: its name, then optionally "=" and a value.
    keep = ++attributes <= kMaxAttributesPerTag;
    const std::size_t start = i;
    ++i;  // the first character belongs to the name, even "=" or a quote
    while (i < s.size() && !bounds_is_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
    std::size_t j = i;
    while (j < s.size() && bounds_is_space(s[j])) ++j;
    if (j < s.size() && s[j] == '=') {
      i = j + 1;
      while (i < s.size() && bounds_is_space(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const auto close = s.find(s[i], i + 1);
        i = close == std::string_view::npos ? s.size() : close + 1;
      } else {
        while (i < s.size() && !bounds_is_space(s[i]) && s[i] != '>') ++i;
      }
    }
    // Handlers never survive the filter; leaving them out here spares the parser most of a flood's bytes.
    const bool handler = i - start >= 2 && ascii::to_lower(s[start]) == 'o' && ascii::to_lower(s[start + 1]) == 'n';
    if (keep && !handler) out.append(s.substr(start, i - start));
  }
}

}  // namespace

std::string bounded_markup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::vector<std::string> open;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c != '<' || i + 1 >= s.size()) {
      out += c;
      ++i;
      continue;
    }
    const char next = s[i + 1];
    if (next == '!' || next == '?') {
      // Comments, declarations and bogus comments hold no tags for the parser.
      const bool comment = s.substr(i, 4) == "<!--";
      auto end = comment ? s.find("-->", i + 4) : s.find('>', i + 2);
      end = end == std::string_view::npos ? s.size() : end + (comment ? 3 : 1);
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (next == '/' && i + 2 < s.size() && bounds_is_letter(s[i + 2])) {
      out += "</";
      i += 2;
      const std::string name = bounds_tag_name(s, i);
      out += name;
      if (!open.empty() && open.back() == name) open.pop_back();
      bounds_copy_attributes(s, i, out);
      continue;
    }
    if (!bounds_is_letter(next)) {
      out += c;
      ++i;
      continue;
    }
    std::size_t after = i + 1;
    const std::string name = bounds_tag_name(s, after);
    const bool is_void = std::find(kVoidNames.begin(), kVoidNames.end(), name) != kVoidNames.end();
    if (!is_void) {
      const bool sibling =
          std::find(kSelfClosingSiblings.begin(), kSelfClosingSiblings.end(), name) != kSelfClosingSiblings.end();
      if (sibling && !open.empty() && open.back() == name) open.pop_back();
      if (open.size() >= kMaxOpenElements) {
        out += "&lt;";
        ++i;
        continue;
      }
      open.push_back(name);
    }
    out.append(s.substr(i, after - i));
    i = after;
    bounds_copy_attributes(s, i, out);
  }
  return out;
}

}  // namespace brimlet::mail::signature::sanitize
