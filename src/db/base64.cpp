#include "db/base64.h"

#include <cstdint>

namespace brimlet::db::base64 {
namespace {

constexpr char kStandardBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::nullopt_t base64_refusal(std::string& error, std::string text) {
  error = std::move(text);
  return std::nullopt;
}

}  // namespace

std::string encode(std::string_view bytes, bool padded) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kStandardBase64Alphabet[(v >> 18) & 63];
    out += kStandardBase64Alphabet[(v >> 12) & 63];
    out += kStandardBase64Alphabet[(v >> 6) & 63];
    out += kStandardBase64Alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kStandardBase64Alphabet[(v >> 18) & 63];
    out += kStandardBase64Alphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kStandardBase64Alphabet[(v >> 18) & 63];
    out += kStandardBase64Alphabet[(v >> 12) & 63];
    out += kStandardBase64Alphabet[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

std::optional<std::string> decode_strict(std::string_view text, std::string& error) {
  if (text.size() % 4 != 0) return base64_refusal(error, "Invalid input length");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Inline images of a draft are decoded on every autosave: whole quads before the last one take a short path; the
  // first quad holding anything but the 64 symbols falls through to the checking loop, which words the error.
  std::size_t i = 0;
  const std::size_t body = text.empty() ? 0 : text.size() - 4;
  for (; i < body; i += 4) {
    const int a = base64_value_of(text[i]), b = base64_value_of(text[i + 1]);
    const int c = base64_value_of(text[i + 2]), d = base64_value_of(text[i + 3]);
    if ((a | b | c | d) < 0) break;
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
    const char bytes[3] = {static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 8) & 0xff),
                           static_cast<char>(n & 0xff)};
    out.append(bytes, 3);
  }
  for (; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pads = 0;
    int v[4];
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        if (!last || k < 2) return base64_refusal(error, "Invalid byte " + std::to_string(int(c)) + ", offset " + std::to_string(i + k) + ".");
        ++pads;
        v[k] = 0;
        continue;
      }
      if (pads) return base64_refusal(error, "Invalid byte " + std::to_string(int(c)) + ", offset " + std::to_string(i + k) + ".");
      v[k] = base64_value_of(c);
      if (v[k] < 0) return base64_refusal(error, "Invalid byte " + std::to_string(int(static_cast<unsigned char>(c))) + ", offset " + std::to_string(i + k) + ".");
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((n >> 16) & 0xff);
    if (pads < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pads < 1) out += static_cast<char>(n & 0xff);
    // Canonical padding: the bits the padding hides must be zero.
    if ((pads == 2 && (v[1] & 0x0f)) || (pads == 1 && (v[2] & 0x03)))
      return base64_refusal(error, "Invalid last symbol " + std::to_string(int(text[i + 3 - pads])) + ", offset " + std::to_string(i + 3 - pads) + ".");
  }
  return out;
}

}  // namespace brimlet::db::base64
