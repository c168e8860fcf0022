// Internal helpers shared by the field parsers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ascii/ascii.h"
#include "mime_parser/core/text.h"
#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/utf8.h"

namespace brimlet::mime_parser::detail {

// Bytes as text: a view when valid UTF-8, else a copy with U+FFFD for invalid sequences.
inline Text lossy_text(std::string_view bytes) {
  if (utf8::is_valid(bytes)) return Text::borrowed(bytes);
  return Text::owned(utf8::lossy(bytes));
}

// A raw 8-bit token of header text (legacy charsets detected).
inline Text header_token(std::string_view bytes) { return charsets::decode_unlabeled(bytes, false, false); }

// The concatenation of the pieces; a single piece is passed on as it is (a view stays a view).
inline Text concat_tokens(std::vector<Text>& tokens) {
  if (tokens.size() == 1) {
    Text t = std::move(tokens[0]);
    tokens.clear();
    return t;
  }
  std::size_t len = 0;
  for (const auto& t : tokens) len += t.size();
  std::string out;
  out.reserve(len);
  for (const auto& t : tokens) out.append(t.view());
  tokens.clear();
  return Text::owned(std::move(out));
}

inline bool has_upper(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

inline Text lower_text(Text t) {
  if (!has_upper(t.view())) return t;
  return Text::owned(ascii::lower(t.view()));
}

}  // namespace brimlet::mime_parser::detail
