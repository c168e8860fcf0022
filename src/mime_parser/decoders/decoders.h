// Transfer and text decoders: base64 and quoted-printable words, RFC 2047 encoded-word runs, HTML-to-text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brimlet::mime_parser {

class MessageStream;

// Reads one encoded word's text up to and including its closing "?="; none when malformed.
std::optional<std::string> decode_base64_word(MessageStream& s);
std::optional<std::string> decode_quoted_printable_word(MessageStream& s);
// Entered on the "?" after "="; decodes that word and every encoded word that follows it after nothing but
// whitespace (words of one charset joined before conversion). None when the first word is malformed.
std::optional<std::string> decode_rfc2047(MessageStream& s);
// The text with every encoded word in it decoded (as inside a quoted parameter value, where senders put them
// although RFC 2047 does not allow it); none when it holds no well-formed encoded word.
std::optional<std::string> decode_words_inside(std::string_view text);
// Converts bytes in the given charset and appends them to the result (made when absent); nothing for no bytes.
void flush_charset(std::optional<std::string>& result, std::string_view bytes, std::string_view charset);

// Plain text of an HTML document: tags dropped, <br> and </p> as line breaks, the head skipped, whitespace
// collapsed, character references decoded.
std::string html_to_text(std::string_view html);
void add_html_token(std::string& out, std::string_view token, bool add_space);
// The code point a named character reference (without '&' and ';') stands for; 0 when unknown.
char32_t html_entity(std::string_view name);

// Equal ignoring the case of ASCII letters (charset names, encodings, keywords).
inline bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Hexadecimal digit value, or -1.
inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Standard base64 alphabet value, or -1.
extern const signed char kBase64Table[256];

}  // namespace brimlet::mime_parser
