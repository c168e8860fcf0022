// Modified UTF-7 for mailbox names (RFC 3501 section 5.1.3).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imap_parser/parser.h"

namespace brimlet::imap_parser {
namespace {

int base64_value(char ch) {
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
  if (ch >= '0' && ch <= '9') return ch - '0' + 52;
  if (ch == '+') return 62;
  if (ch == ',') return 63;  // modified base64 writes "," for "/"
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes the base64 of one shifted run (without "&" and "-"); nothing when it is not canonical modified base64
// of well-formed UTF-16.
std::optional<std::string> decode_run(std::string_view run) {
  if (run.empty() || run.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(run.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : run) {
    const int v = base64_value(ch);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // non-zero trailing bits
  std::string out;
  const std::size_t units = bytes.size() / 2;  // a final odd byte is ignored
  for (std::size_t i = 0; i < units; ++i) {
    const auto unit = static_cast<std::uint32_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                                 static_cast<unsigned char>(bytes[2 * i + 1]));
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 1 >= units) return std::nullopt;
      const auto low = static_cast<std::uint32_t>((static_cast<unsigned char>(bytes[2 * i + 2]) << 8) |
                                                  static_cast<unsigned char>(bytes[2 * i + 3]));
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, unit);
    }
  }
  return out;
}

// Next code point of UTF-8 text; invalid bytes give U+FFFD and advance by one.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    const std::uint32_t cp = ((b0 & 0x1Fu) << 6) | at(1);
    i += 2;
    return cp;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | (at(1) << 6) | at(2);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
      i += 3;
      return cp;
    }
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    const std::uint32_t cp = ((b0 & 0x07u) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      i += 4;
      return cp;
    }
  }
  ++i;
  return 0xFFFD;
}

void flush_run(std::string& out, std::string& utf16) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";
  std::uint32_t acc = 0;
  int bits = 0;
  for (char b : utf16) {
    acc = (acc << 8) | static_cast<unsigned char>(b);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  out.push_back('-');
  utf16.clear();
}

}  // namespace

std::string decode_utf7_imap(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  std::size_t i = 0;
  while (i < name.size()) {
    const char ch = name[i];
    if (ch != '&') {
      out.push_back(ch);
      ++i;
      continue;
    }
    if (i + 1 < name.size() && name[i + 1] == '-') {
      out.push_back('&');
      i += 2;
      continue;
    }
    const std::size_t dash = name.find('-', i + 1);
    const std::size_t run_end = dash == std::string_view::npos ? name.size() : dash;
    const std::size_t next = dash == std::string_view::npos ? name.size() : dash + 1;
    if (auto text = decode_run(name.substr(i + 1, run_end - i - 1))) {
      out += *text;
    } else {
      // Kept as sent: dropping it would let two different names decode to the same text.
      out.append(name.substr(i, next - i));
    }
    i = next;
  }
  return out;
}

std::string encode_utf7_imap(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  std::string utf16;
  bool shifted = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::uint32_t cp = next_code_point(text, i);
    if (cp >= 0x20 && cp <= 0x7E) {
      if (shifted) {
        flush_run(out, utf16);
        shifted = false;
      }
      if (cp == '&') {
        out += "&-";
      } else {
        out.push_back(static_cast<char>(cp));
      }
      continue;
    }
    if (!shifted) {
      out.push_back('&');
      shifted = true;
    }
    auto unit = [&](std::uint32_t u) {
      utf16.push_back(static_cast<char>(u >> 8));
      utf16.push_back(static_cast<char>(u & 0xFF));
    };
    if (cp >= 0x10000) {
      const std::uint32_t v = cp - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(cp);
    }
  }
  if (shifted) flush_run(out, utf16);
  return out;
}

}  // namespace brimlet::imap_parser
