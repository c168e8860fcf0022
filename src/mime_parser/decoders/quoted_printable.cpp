#include <array>
#include <cstring>

#include "mime_parser/core/builder.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {

std::optional<std::string> decode_quoted_printable_word(MessageStream& s) {
  std::string out;
  std::uint8_t ch;
  while (s.next(ch)) {
    switch (ch) {
      case '_':
        out.push_back(' ');
        break;
      case '=': {
        int h1 = hex_value(static_cast<unsigned char>(s.peek()));
        int h2 = h1 >= 0 ? hex_value(static_cast<unsigned char>(s.peek_at(1))) : -1;
        if (h1 < 0 || h2 < 0) return std::nullopt;
        s.skip(2);
        out.push_back(static_cast<char>((h1 << 4) | h2));
        break;
      }
      case '?':
        if (s.peek_char('=')) {
          s.skip();
          return out;
        }
        out.push_back('?');
        break;
      case '\r':
        break;
      case '\n':
        if (!s.try_next_is_space()) return std::nullopt;
        while (s.peek() == ' ' || s.peek() == '\t') s.skip();
        break;
      default:
        out.push_back(static_cast<char>(ch));
    }
  }
  return std::nullopt;
}

BodyResult decode_quoted_printable_mime(MessageStream& s, std::string_view boundary) {
  const std::size_t start = s.offset();
  std::string_view data = s.data();
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  std::size_t limit = n;
  if (!boundary.empty()) {
    limit = find_delimiter(data, start, boundary);
    if (limit == std::string_view::npos) return BodyResult{kFailure, Text()};
  }
  // The output is written through a pointer into a buffer sized for the input up to the delimiter: decoding
  // never writes more bytes than it reads, except a line feed written as CR LF, which makes room for itself.
  std::string out;
  std::size_t cap = limit - start + 16;
#ifdef __cpp_lib_string_resize_and_overwrite
  out.resize_and_overwrite(cap, [](char*, std::size_t len) { return len; });  // no zero-fill
#else
  out.resize(cap);
#endif
  char* o = out.data();
  std::size_t w = 0;  // bytes written
  enum { Plain, Escape, Hex } state = Plain;
  int hi = 0;
  bool crlf = false, repaired = false, escape_blanks = false;
  std::size_t escape_at = start;  // input position of the '=' of the open escape
  std::size_t keep = 0;           // output length without trailing literal blanks
  std::size_t out_before_lb = 0;  // output length before the last line break written
  std::size_t input_lb = start;   // input position of the last line break (its CR, else its LF)
  std::size_t i = start;
  // An escape that is not one (a stray '=', "=ZZ", "=4" at a line end) stays as the text it was, as readers
  // of such mail expect; the byte that ended it is then read again as ordinary input.
  auto keep_escape_literally = [&](std::size_t upto) {
    for (std::size_t k = escape_at; k < upto; ++k)
      if (p[k] != '\r') o[w++] = static_cast<char>(p[k]);
    keep = w;
    repaired = true;
    state = Plain;
  };
  // Bytes that need a look; runs of all others (blanks included) are copied at once.
  static constexpr auto kSpecial = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'=', '\n', '\r', '-'}) t[c] = true;
    return t;
  }();
  while (i < n) {
    if (state == Plain && !kSpecial[p[i]]) {
      std::size_t j = i + 1;
      while (j < n && !kSpecial[p[j]]) ++j;
      std::memcpy(o + w, p + i, j - i);
      // Blanks that end the run are dropped again if a hard line break follows them.
      std::size_t last = j;
      while (last > i && (p[last - 1] == ' ' || p[last - 1] == '\t')) --last;
      w += j - i;
      if (last > i) keep = w - (j - last);
      i = j;
      continue;
    }
    unsigned char ch = p[i];
    if (state == Escape) {
      int h = hex_value(ch);
      if (h >= 0 && !escape_blanks) {
        hi = h;
        state = Hex;
      } else if (ch == ' ' || ch == '\t' || ch == '\r') {
        escape_blanks = true;  // blanks before the line feed of a soft break
      } else if (ch == '\n') {
        // Soft line break: nothing is written, but a delimiter on the next line ends the body here.
        state = Plain;
        out_before_lb = w;
        input_lb = escape_at;
      } else {
        keep_escape_literally(i);
        continue;
      }
      ++i;
      continue;
    }
    if (state == Hex) {
      int h = hex_value(ch);
      if (h < 0) {
        keep_escape_literally(i);
        continue;
      }
      o[w++] = static_cast<char>((hi << 4) | h);
      keep = w;
      state = Plain;
      ++i;
      continue;
    }
    switch (ch) {
      case '=':
        state = Escape;
        escape_at = i;
        escape_blanks = false;
        break;
      case '\n':
        w = keep;
        input_lb = (i > start && p[i - 1] == '\r') ? i - 1 : i;
        out_before_lb = w;
        if (w + 2 > cap) {
          cap = cap * 2 + 2;
          out.resize(cap);
          o = out.data();
        }
        if (crlf) o[w++] = '\r';
        o[w++] = '\n';
        keep = w;
        ++i;
        continue;
      case '\r':
        crlf = true;
        break;
      case '-':
        if (!boundary.empty() && i - 1 == limit) {
          // The first '-' was copied; a delimiter after a line break also takes that line break.
          std::size_t end;
          if (i - 1 > start) {
            w = out_before_lb;
            end = input_lb;
          } else {
            --w;
            end = i - 1;
          }
          out.resize(w);
          s.set_offset(i + 1 + boundary.size());
          return BodyResult{end, Text::owned(std::move(out)), repaired};
        }
        o[w++] = '-';
        keep = w;
        break;
      default:
        o[w++] = static_cast<char>(ch);
        keep = w;
    }
    ++i;
  }
  if (!boundary.empty()) {
    s.set_offset(start);
    return BodyResult{kFailure, Text()};
  }
  // A '=' at the very end is a soft break without its line feed; half an escape stays as text.
  if (state == Hex) keep_escape_literally(n);
  out.resize(w);
  s.set_offset(n);
  return BodyResult{n, Text::owned(std::move(out)), repaired};
}

}  // namespace brimlet::mime_parser
