/*
 * Converts between bytes and URL-safe base64 text. Both decoders check their own padding rule
 * first and then hand the bare symbols to decode_symbols, which gives the bytes or a text saying
 * why they were refused. The encoder writes either form, and the matching decoder takes it back.
 */
#include "gmail/base64url.h"

#include <cstdint>

namespace brimlet::gmail::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

std::string invalid_byte(char c, std::size_t at) {
  return "invalid byte " + std::to_string(static_cast<unsigned char>(c)) + " at offset " + std::to_string(at);
}

// Decodes symbols only (no padding); `text` must not leave a lone symbol in its last group.
std::expected<std::string, std::string> decode_symbols(std::string_view text) {
  // Four symbols carry three bytes; 2 or 3 left over give 1 or 2 more bytes, but a lone one has
  // just 6 bits and cannot fill a byte.
  if (text.size() % 4 == 1) return std::unexpected("invalid length " + std::to_string(text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const int v = sextet(text[i]);
    if (v < 0) return std::unexpected(invalid_byte(text[i], i));
    // At most 6 bits wait between rounds, so 12 at most count here; the mask drops older ones.
    acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero so that each byte string has one spelling: "QQ" gives 'A' and
  // leaves 0000, while "QR" leaves 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return std::unexpected("invalid last symbol at offset " + std::to_string(text.size() - 1));
  return out;
}

}  // namespace

std::expected<std::string, std::string> decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected("invalid length " + std::to_string(text.size()));
  // Counting stops at two: in "A===" the third '=' stays among the symbols, where sextet refuses
  // it.
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  const std::string_view symbols = text.substr(0, text.size() - pads);
  // Padding is only where the last group needs it: "xx==" or "xxx=", never a whole group of it.
  if (pads > 0 && symbols.size() % 4 != 4 - pads) return std::unexpected("invalid padding");
  return decode_symbols(symbols);
}

std::expected<std::string, std::string> decode_unpadded(std::string_view text) {
  if (auto at = text.find('='); at != std::string_view::npos) return std::unexpected(invalid_byte('=', at));
  return decode_symbols(text);
}

std::string encode(std::string_view bytes, bool padded) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The step through unsigned char keeps a byte of 0x80 or above from being sign-extended over its
  // neighbours.
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = byte(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (padded) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    if (padded) out += '=';
  }
  return out;
}

}  // namespace brimlet::gmail::base64url
