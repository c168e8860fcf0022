#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/decoders.h"
#include "mime_parser/parsers/stream.h"

namespace brimlet::mime_parser {

namespace {

struct Word {
  std::string_view charset;  // without the language tag
  std::string bytes;
};

// One word, the stream on its leading "?"; none when malformed.
std::optional<Word> read_word(MessageStream& s) {
  std::uint8_t ch;
  if (!s.next(ch) || ch != '?') return std::nullopt;
  std::size_t cs_start = s.offset();
  std::size_t cs_end = 0;
  bool star = false;
  while (true) {
    if (!s.next(ch)) return std::nullopt;
    if (ch == '?') break;
    if (ch == '\n') return std::nullopt;
    if (ch == '*' && !star) {
      star = true;
      cs_end = s.offset() - 1;
    }
  }
  if (!star) cs_end = s.offset() - 1;
  if (cs_end - cs_start < 2) return std::nullopt;
  std::uint8_t enc;
  if (!s.next(enc)) return std::nullopt;
  if (!s.next(ch) || ch != '?') return std::nullopt;
  std::optional<std::string> bytes;
  if (enc == 'B' || enc == 'b') {
    bytes = decode_base64_word(s);
  } else if (enc == 'Q' || enc == 'q') {
    bytes = decode_quoted_printable_word(s);
  } else {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  return Word{s.bytes(cs_start, cs_end), std::move(*bytes)};
}

// Charsets with shift states: every word returns to the initial state on its own, so joined words would put
// two escape sequences side by side, which the converter reports as an error (U+FFFD between the words).
bool is_stateful(std::string_view charset) {
  return (charset.size() >= 8 && ascii_iequal(charset.substr(0, 8), "iso-2022")) ||
         ascii_iequal(charset, "hz-gb-2312") || ascii_iequal(charset, "utf-7");
}

}  // namespace

void flush_charset(std::optional<std::string>& result, std::string_view bytes, std::string_view charset) {
  if (bytes.empty()) return;
  if (!result) result.emplace();
  if (auto d = charsets::charset_decoder(charset)) {
    *result += d(bytes);
  } else {
    *result += charsets::decode_unmapped(bytes, charset, false, false).view();
  }
}

std::optional<std::string> decode_rfc2047(MessageStream& s) {
  std::optional<Word> word = read_word(s);
  if (!word) return std::nullopt;
  std::optional<std::string> result;
  std::string pending;
  std::string_view pending_charset;
  while (true) {
    // Words of one charset are joined before conversion (a character may be split across two words); the
    // name compares without case, and the language suffix is already gone.
    if (!pending.empty() && (!ascii_iequal(pending_charset, word->charset) || is_stateful(word->charset))) {
      flush_charset(result, pending, pending_charset);
      pending.clear();
    }
    pending += word->bytes;
    pending_charset = word->charset;
    if (!result) result.emplace();

    std::size_t word_end = s.offset();
    std::size_t i = word_end;
    std::string_view d = s.data();
    while (i < d.size() && (d[i] == '\t' || d[i] == '\n' || d[i] == '\r' || d[i] == ' ')) ++i;
    if (i + 1 < d.size() && d[i] == '=' && d[i + 1] == '?') {
      s.set_offset(i + 1);
      word = read_word(s);
      if (word) continue;
      // A malformed later word: resume at the whitespace before it, which the caller reads as text.
      s.set_offset(word_end);
    } else {
      s.set_offset(word_end);
    }
    flush_charset(result, pending, pending_charset);
    return result;
  }
}

std::optional<std::string> decode_words_inside(std::string_view text) {
  if (text.find("=?") == std::string_view::npos) return std::nullopt;
  MessageStream s(text);
  std::string out;
  bool decoded_any = false;
  std::size_t copied = 0;
  for (std::size_t at = text.find("=?"); at != std::string_view::npos; at = text.find("=?", at)) {
    s.set_offset(at + 1);
    std::optional<std::string> word = decode_rfc2047(s);
    if (!word) {
      at += 2;
      continue;
    }
    out.append(text.substr(copied, at - copied));
    out += *word;
    decoded_any = true;
    copied = at = s.offset();
  }
  if (!decoded_any) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace brimlet::mime_parser
