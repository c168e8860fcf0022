/*
 * Decodes UTF-16 and UTF-7 into UTF-8. Both first collect 16-bit code units in a vector and then
 * hand them to the same converter, so surrogate pairs and stray surrogates are treated alike.
 * UTF-16 differs by byte order just in the reader function passed in, while UTF-7 builds its units
 * from base64 runs between directly copied bytes.
 */
#include <cstdint>
#include <vector>

#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/utf8.h"

namespace brimlet::mime_parser::charsets {

namespace {

using ReadUnit = std::uint16_t (*)(unsigned char, unsigned char);
std::uint16_t read_le(unsigned char a, unsigned char b) { return static_cast<std::uint16_t>(a | (b << 8)); }
std::uint16_t read_be(unsigned char a, unsigned char b) { return static_cast<std::uint16_t>((a << 8) | b); }

// UTF-16 units to UTF-8: a high surrogate followed by a low one forms one character; any other surrogate is
// U+FFFD and the following unit is decoded on its own.
void units_to_utf8(const std::vector<std::uint16_t>& units, std::string& out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint16_t u = units[i];
    if (u < 0xD800 || u > 0xDFFF) {
      utf8::append(out, u);
    } else if (u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      utf8::append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out.append(utf8::kReplacement);
    }
  }
}

// The skip count is the length of a byte order mark, 0 or 2, and must stay even to keep the byte
// pairs aligned.
std::string decoder_utf16_(std::string_view b, ReadUnit read, std::size_t skip) {
  std::string out;
  if (b.size() < 2) return out;
  std::vector<std::uint16_t> units;
  units.reserve(b.size() / 2);
  for (std::size_t i = skip; i + 1 < b.size(); i += 2) {
    units.push_back(read(static_cast<unsigned char>(b[i]), static_cast<unsigned char>(b[i + 1])));
  }
  // Two input bytes become at most three output bytes, and a surrogate pair turns four into four,
  // so this bound avoids regrowth.
  out.reserve(b.size() * 3 / 2);
  units_to_utf8(units, out);
  out.shrink_to_fit();
  return out;
}

// Pairs bytes into big-endian units, holding a leftover byte until its partner arrives.
void add_utf16_bytes(std::vector<std::uint16_t>& units, int& pending, unsigned char byte) {
  // Minus one marks an empty slot, since zero is a valid byte value.
  if (pending < 0) {
    pending = byte;
  } else {
    units.push_back(static_cast<std::uint16_t>((pending << 8) | byte));
    pending = -1;
  }
}

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string decoder_utf16_le(std::string_view b) { return decoder_utf16_(b, read_le, 0); }
std::string decoder_utf16_be(std::string_view b) { return decoder_utf16_(b, read_be, 0); }
// A byte order mark picks the order and is left out of the text: FF FE 41 00 gives "A". Without
// one the input is read as little-endian.
std::string decoder_utf16(std::string_view b) {
  if (b.size() >= 2) {
    auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
    if (b0 == 0xFF && b1 == 0xFE) return decoder_utf16_(b, read_le, 2);
    if (b0 == 0xFE && b1 == 0xFF) return decoder_utf16_(b, read_be, 2);
  }
  return decoder_utf16_(b, read_le, 0);
}

std::string decoder_utf7(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    auto c = static_cast<unsigned char>(b[i++]);
    // Outside a run a byte stands for the code point of the same value, so 0xE9 comes out as
    // U+00E9 in two bytes.
    if (c != '+') {
      utf8::append(out, c);
      continue;
    }
    // Shifted run.
    std::vector<std::uint16_t> units;
    // These live for the whole run because a 16-bit unit may straddle two groups: four base64
    // characters make three bytes, which is a unit and a half.
    int pending = -1;
    std::uint32_t bits = 0;
    int chars = 0, group = 0;
    int end = -1;  // the byte that ended the run, or -1 at the end of input
    while (i < b.size()) {
      auto d = static_cast<unsigned char>(b[i]);
      int v = base64_value(d);
      // The byte that ends the run is consumed here and remembered, so that it can be written
      // after the run's text.
      if (v < 0) {
        end = d;
        ++i;
        break;
      }
      ++i;
      ++chars;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      if (++group == 4) {
        add_utf16_bytes(units, pending, static_cast<unsigned char>(bits >> 16));
        add_utf16_bytes(units, pending, static_cast<unsigned char>(bits >> 8));
        add_utf16_bytes(units, pending, static_cast<unsigned char>(bits));
        bits = 0;
        group = 0;
      }
    }
    // An empty run means a literal plus: "+-" gives "+", and "+!" gives "+!".
    if (chars == 0) {
      out.push_back('+');
      if (end >= 0 && end != '-') utf8::append(out, static_cast<char32_t>(end));
      continue;
    }
    // A short last group is shifted up to the position it would have in a full 24-bit group, so
    // the byte extraction stays the same. In "+AGE-" the values 0, 6, 4 give bits 0x184, shifted
    // to 0x6100, hence bytes 00 61 and the text "a".
    if (group == 1 || group == 2) {
      bits <<= (4 - group) * 6;
      add_utf16_bytes(units, pending, static_cast<unsigned char>(bits >> 16));
    } else if (group == 3) {
      bits <<= 6;
      add_utf16_bytes(units, pending, static_cast<unsigned char>(bits >> 16));
      add_utf16_bytes(units, pending, static_cast<unsigned char>(bits >> 8));
    }
    // The run held base64 characters but too few for one unit, as in "+A-".
    if (units.empty()) {
      out.append(utf8::kReplacement);
    } else {
      units_to_utf8(units, out);
    }
    // A '-' merely closes the run and is swallowed; another terminator is text in its own right.
    if (end >= 0 && end != '-') utf8::append(out, static_cast<char32_t>(end));
  }
  out.shrink_to_fit();
  return out;
}

}  // namespace brimlet::mime_parser::charsets
