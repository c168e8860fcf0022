/*
 * Turns HTML into plain text in one pass over the bytes, with flags for being inside a tag, a
 * comment or the head. Text is gathered as ranges of the input, and a finished range is appended
 * with any character reference resolved. Blanks are not copied: they set a flag that puts one
 * space before the next token, which collapses runs and drops trailing ones.
 */
#include <algorithm>
#include <cstdint>

#include "mime_parser/decoders/decoders.h"
#include "mime_parser/decoders/utf8.h"

namespace brimlet::mime_parser {

namespace {

// The table must be sorted by name in byte order for the search in html_entity, which respects
// case.
struct HtmlEntity {
  std::string_view name;
  char32_t code_point;
};
#include "mime_parser/decoders/html_entities.inc"

// The character a reference token ("&...;") stands for, or 0 when it stands for none.
char32_t reference_value(std::string_view token) {
  // add_html_token has checked for at least three bytes with '&' and ';' at the ends, so the
  // subtraction cannot wrap.
  std::string_view body = token.substr(1, token.size() - 2);
  if (!body.empty() && body[0] == '#') {
    std::string_view num = body.substr(1);
    int base = 10;
    // "&#x41;" and "&#65;" both give 65, the letter A.
    if (!num.empty() && (num[0] == 'x' || num[0] == 'X')) {
      base = 16;
      num.remove_prefix(1);
    }
    if (!num.empty() && num[0] == '+') num.remove_prefix(1);
    if (num.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : num) {
      int d = base == 16 ? hex_value(static_cast<unsigned char>(c)) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (d < 0) return 0;
      v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
      // Testing after each digit keeps v within 32 bits, so the next multiplication cannot
      // overflow 64 bits however many digits follow.
      if (v > 0xFFFFFFFFULL) return 0;
    }
    // Zero is the "no character" result, so "&#0;" stays in the output as written. Surrogates and
    // values above 0x10FFFF, by contrast, are replaced by U+FFFD.
    if (v == 0) return 0;
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0xFFFD;
    return static_cast<char32_t>(v);
  }
  if (body.size() < 2 || body.size() > 31) return 0;
  return html_entity(body);
}

}  // namespace

char32_t html_entity(std::string_view name) {
  auto it = std::lower_bound(std::begin(k_html_entities), std::end(k_html_entities), name,
                             [](const HtmlEntity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(k_html_entities) || it->name != name) return 0;
  return it->code_point;
}

// A token that looks like a reference but does not resolve is appended unchanged.
void add_html_token(std::string& out, std::string_view token, bool add_space) {
  if (add_space) out.push_back(' ');
  if (token.size() >= 3 && token.front() == '&' && token.back() == ';') {
    if (char32_t cp = reference_value(token)) {
      utf8::append(out, cp);
      return;
    }
  }
  out.append(token);
}

// For "<p>Hi  there</p>" it writes "Hi", then " there" at the next '<', then a line feed at the
// closing tag.
std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false, in_comment = false, in_head = false, is_end_tag = false;
  bool add_space = false, line_start = true;
  int dashes = 0;
  std::size_t tag_tokens = 0;
  bool token_open = false;
  std::size_t token_start = 0, token_end = 0;  // [start, end)
  std::string_view tag_token;  // the first token of the current tag

  auto write_token = [&](bool space) {
    add_html_token(out, html.substr(token_start, token_end - token_start), space);
  };

  const std::size_t n = html.size();
  for (std::size_t i = 0; i < n; ++i) {
    char ch = html[i];
    if (in_comment) {
      if (ch == '-') {
        ++dashes;
      } else if (ch == '>' && dashes == 2) {
        in_comment = false;
        in_tag = false;
        dashes = 0;
      } else {
        // The dashes must directly precede the '>', so another byte restarts the count.
        dashes = 0;
      }
      continue;
    }
    switch (ch) {
      case '\t':
      case '\n':
      case '\r':
      case ' ':
        if (in_tag || in_head) {
          // The first token of a tag is its name; it is saved here before later tokens overwrite
          // the range.
          if (token_open && in_tag && tag_tokens == 1 && tag_token.empty()) {
            tag_token = html.substr(token_start, token_end - token_start);
          }
          token_open = false;
        } else if (!token_open) {
          add_space = true;
        } else {
          write_token(add_space && !line_start);
          add_space = true;
          line_start = false;
          token_open = false;
        }
        continue;
      case '!':
        // A comment starts only directly after '<', before the tag has a token. Both dashes are
        // skipped so that they do not count towards the closing "-->".
        if (in_tag && tag_tokens == 0 && i + 2 < n && html[i + 1] == '-' && html[i + 2] == '-') {
          in_comment = true;
          dashes = 0;
          i += 2;
          continue;
        }
        break;
      case '&':
        // Ends the text before the '&' and opens a new token on it, so that a reference reaches
        // add_html_token alone. "a&lt;b" is written as "a", "<", "b", with no spaces between.
        if (!in_tag && !in_head && token_open) {
          write_token(add_space && !line_start);
          add_space = false;
          line_start = false;
          token_start = i;
          token_end = i + 1;
          continue;
        }
        break;
      case ';':
        if (!in_tag && !in_head && token_open) {
          token_end = i + 1;
          write_token(add_space && !line_start);
          add_space = false;
          line_start = false;
          token_open = false;
          continue;
        }
        break;
      case '/':
        if (in_tag) {
          // A slash ahead of the name marks an end tag. Since it never opens a token, "<br/>"
          // still yields the name "br".
          if (tag_tokens == 0) is_end_tag = true;
          continue;
        }
        break;
      case '<':
        tag_tokens = 0;
        is_end_tag = false;
        tag_token = {};
        // Text directly before a tag is written now and the space flag cleared, so "a<b>c" joins
        // to "ac".
        if (!in_tag && !in_head && token_open) {
          write_token(add_space);
          add_space = false;
        }
        in_tag = true;
        token_open = false;
        continue;
      case '>':
        if (in_tag) {
          if (token_open && tag_tokens == 1 && tag_token.empty()) {
            tag_token = html.substr(token_start, token_end - token_start);
          }
          in_tag = false;
          token_open = false;
          if (tag_tokens == 1) {
            if (ascii_iequal(tag_token, "br")) {
              out.push_back('\n');
              line_start = true;
              add_space = false;
            } else if (ascii_iequal(tag_token, "p")) {
              // The opening tag writes no break, but both forms suppress the space before the next
              // token.
              if (is_end_tag) out.push_back('\n');
              line_start = true;
              add_space = false;
            } else if (ascii_iequal(tag_token, "head")) {
              // While this is set, text is dropped but tags are still parsed, or the closing tag
              // would go unnoticed.
              in_head = !is_end_tag;
            }
          }
          continue;
        }
        break;
      default:
        break;
    }
    // An ordinary byte.
    if (token_open) {
      token_end = i + 1;
    } else {
      token_open = true;
      token_start = i;
      token_end = i + 1;
      if (in_tag) ++tag_tokens;
    }
  }
  // Text that runs to the end of the input has no delimiter to trigger its write; an unfinished
  // tag or head is dropped.
  if (!in_tag && !in_head && token_open) write_token(add_space && !line_start);
  out.shrink_to_fit();
  return out;
}

}  // namespace brimlet::mime_parser
