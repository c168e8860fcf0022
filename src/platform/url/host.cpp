// Host parsing: IPv6 literals, opaque hosts of other schemes, and domains (percent-decoded, mapped through UTS #46,
// then read as an IPv4 number when they end in one).
#include <unicode/uidna.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "ascii/ascii.h"
#include "platform/url/url.h"

namespace brimlet::platform::url {

namespace {

// Yields 0 to 15 for a hex digit of either case and -1 for anything else, so callers test the sign
// first. url_ipv4_number also compares the result with its radix, which makes "8" invalid in an
// octal number.
int url_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool url_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// parse_host applies this after decoding and mapping. "%" is in the set because decoding runs only
// once: "%2531" becomes "%31", and the "%" left over gets the host refused.
bool url_forbidden_domain_byte(unsigned char c) {
  return url_forbidden_host_byte(c) || c <= 0x1f || c == '%' || c == 0x7f;
}

// Takes the text between the brackets and returns the canonical form with brackets. `piece` is the
// next of the eight slots to fill and `compress` is the slot just after "::". Fewer than eight
// pieces are accepted only when a "::" was seen.
std::optional<std::string> url_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // "::" uses up one slot itself, so at most seven written pieces can stand beside it. A second
    // "::" is refused in the loop below.
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && url_hex_value(static_cast<char>(at(p))) >= 0) {
      value = value * 16 + static_cast<unsigned>(url_hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    // A dot means the digits just read as hex begin a dotted IPv4 tail, so the pointer goes back
    // over them and they are read again as decimal. The tail fills two slots, which is why it may
    // start at piece 6 at the latest.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) < '0' || at(p) > '9') return std::nullopt;
        while (at(p) >= '0' && at(p) <= '9') {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one 16-bit piece: for 192.168 the slot holds 192 first, then 192
        // * 256 + 168 = 0xc0a8. `piece` therefore moves on only after the second and fourth part.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single trailing colon, as in "1:", is an error. In "1::" the second colon is still ahead
      // at this point, and the top of the loop takes it as the compression.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces written after "::" to the end, last one first, leaving zeros in the gap.
    // "1::2:3" ends with piece 4 and compress 2, so two swaps send slot 3 to 7 and slot 2 to 6,
    // giving 1:0:0:0:0:0:2:3.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(*compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1;
  // Starting at 1 keeps a lone zero piece written as "0", and the strict comparison below keeps
  // the first of two equally long runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A run in the middle needs just one colon because the piece before it already wrote its
      // own: "1:" and ":" make "1::". At the start both must be written here.
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", address[static_cast<std::size_t>(i)]);
    out += buf;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One IPv4 number: decimal, octal with a leading 0, hexadecimal after 0x; none when it is not a number.
std::optional<std::uint64_t> url_ipv4_number(std::string_view in) {
  if (in.empty()) return std::nullopt;
  int radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  // The prefix alone, "0x", counts as zero. A plain "0" never gets here empty, since the octal
  // branch needs at least two characters.
  if (in.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : in) {
    const int d = url_hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xffffffffull * 256) value = 0xffffffffull * 256;  // already too large; keep it from wrapping
  }
  return value;
}

bool url_ends_in_number(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return url_ipv4_number(last).has_value();
}

// Fails (none) for invalid IPv4 text; the caller has already seen that the host ends in a number.
std::optional<std::string> url_ipv4(std::string_view in) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = in.find('.', start);
    parts.push_back(in.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = url_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last number fills all the bytes the earlier ones leave free. With two parts the limit is 1
  // << 24, so "10.1" is (10 << 24) + 1, or 10.0.0.1. With one part it is 1 << 32, still below the
  // cap in url_ipv4_number, so a capped value is refused.
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  char buf[20];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", static_cast<unsigned>((ipv4 >> 24) & 0xff),
                static_cast<unsigned>((ipv4 >> 16) & 0xff), static_cast<unsigned>((ipv4 >> 8) & 0xff),
                static_cast<unsigned>(ipv4 & 0xff));
  return std::string(buf);
}

bool url_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails here, before the continuation bytes are
    // read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms (a code point written in more bytes than it needs), surrogates, and
    // values above U+10FFFF.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
        (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::optional<std::string> url_domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lower = ascii::lower(domain);
    // Plain ASCII names only need lower-casing. Those with an "xn--" label still go through ICU,
    // which checks that the label decodes to something valid.
    bool punycode = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
    if (!punycode) return lower;
  }
  UErrorCode status = U_ZERO_ERROR;
  // Opened once, on the first name that needs it, and shared by later calls. If opening fails the
  // pointer stays null, and each later name that needs mapping is refused.
  static UIDNA* const idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (idna == nullptr) return std::nullopt;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(domain.size() * 4 + 64, '\0');
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU returns the length it needs, so the second call uses a buffer of exactly that
  // size. Status and info must be reset first, because ICU does nothing when handed a status that
  // already holds a failure.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  // The URL Standard checks neither hyphens nor DNS lengths. An ACE label that does not decode to a valid label
  // ("xn--abc-", which the web view keeps) is refused: stricter, so a refused host is never contacted.
  const uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                           UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if ((info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n));
  // A name made only of characters that the mapping removes, such as a soft hyphen, ends up empty.
  // The empty-label error is ignored above, so this check has to catch it.
  if (out.empty()) return std::nullopt;
  // A label ICU could not map comes back holding U+FFFD.
  for (char c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  }
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && url_hex_value(text[i + 1]) >= 0 && url_hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(url_hex_value(text[i + 1]) * 16 + url_hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A leading "[" selects IPv6 whatever the scheme. Otherwise a non-special scheme gets an opaque
// host, and a special one gets a domain or an IPv4 address. Nothing is returned for an invalid
// host.
std::optional<ParsedHost> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto v6 = url_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return ParsedHost{HostKind::Ipv6, std::move(*v6)};
  }
  if (!special) {
    std::string out;
    for (char ch : input) {
      const auto c = static_cast<unsigned char>(ch);
      // "%" is not in this set, so escapes already in an opaque host are kept as written and not
      // decoded.
      if (url_forbidden_host_byte(c)) return std::nullopt;
      if (c < 0x20 || c >= 0x7f) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      } else {
        out += ch;
      }
    }
    return ParsedHost{input.empty() ? HostKind::Empty : HostKind::Opaque, std::move(out)};
  }
  const std::string domain = percent_decode(input);
  if (!url_valid_utf8(domain)) return std::nullopt;
  auto ascii = url_domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (url_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (url_ends_in_number(*ascii)) {
    auto v4 = url_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return ParsedHost{HostKind::Ipv4, std::move(*v4)};
  }
  return ParsedHost{HostKind::Domain, std::move(*ascii)};
}

}  // namespace brimlet::platform::url
