/*
 * Converts a signature between HTML with inline data URLs and a small MIME text with the pictures
 * as separate parts. build_eml_for_server cuts each picture out of the HTML, leaves a generated
 * "cid:" reference and appends the payload as a part; extract_html_from_eml finds the HTML part,
 * decodes it, collects the image parts by Content-ID and puts them back. The helpers above them
 * are strict or lenient on purpose: base64 decoding fails as a whole on bad input, while
 * quoted-printable decoding keeps what it cannot read. Nothing here holds state between calls.
 */
#include "mail/signature/eml.h"

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "account/ids.h"
#include "ascii/ascii.h"

namespace brimlet::mail::signature::eml {
namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kCidDomain = "signature.brimlet.invalid";

// Case-insensitive search; `needle` is lower case. Positions refer to `hay` itself.
std::size_t find_nocase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  // An empty needle matches at `from` itself, and returning here also keeps needle[0] below valid.
  if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
  // Written as a sum because hay.size() - needle.size() would wrap round when the needle is the
  // longer one.
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (ascii::to_lower(hay[i]) != needle[0]) continue;
    std::size_t k = 1;
    while (k < needle.size() && ascii::to_lower(hay[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

bool eml_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view eml_trim(std::string_view s) {
  while (!s.empty() && eml_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && eml_is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Removes the line breaks of wrapped base64, which would otherwise upset the decoder's length
// check and alphabet.
std::string eml_without_spaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!eml_is_space(c)) out += c;
  }
  return out;
}

std::string eml_hex_uuid() {
  std::string id = account::new_uuid_v4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

// Gives -1 for anything outside the alphabet, "=" included; the decoder handles the fill before it
// calls this.
int eml_base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with its "=" fill required.
std::optional<std::string> decode_padded_base64(std::string_view text) {
  // Empty text passes this check and decodes to an empty string, not to a failure.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::array<int, 4> v{};
    int fill = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Fill may stand only in the third or fourth place of the last group, since one output
        // byte needs at least two characters.
        if (!last || k < 2) return std::nullopt;
        ++fill;
        v[k] = 0;
        continue;
      }
      // A character after the fill, as in "TQ=A", makes the whole text invalid.
      if (fill > 0) return std::nullopt;
      v[k] = eml_base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits, and each fill character drops one output byte. "TWE=" gives
    // 19, 22, 4 and 0 with one fill, so only the bytes "M" and "a" are written.
    const unsigned bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (fill < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (fill < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

// Length of the well-formed UTF-8 sequence at `i` (no overlong forms, surrogates or values past U+10FFFF), or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  // These limits apply to the second byte only; later bytes may be anything from 0x80 to 0xBF. The
  // lead bytes E0, ED, F0 and F4 narrow them, so ED A0 80, a surrogate, fails because A0 is above
  // 9F.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and the check keeps the loop
  // below within bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
  }
  return n;
}

bool eml_is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each byte that starts no valid sequence becomes one U+FFFD and reading resumes at the next byte,
// so a cut-off E2 82 yields two replacement characters.
std::string eml_lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

int eml_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii::to_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Collects raw bytes first and checks UTF-8 only at the end, because one character may span
// several escapes: "=C3=A9" is a single letter.
std::string decode_quoted_printable(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      bytes += s[i];
      continue;
    }
    if (s.substr(i + 1).starts_with("\r\n")) {
      // Together with the loop's own increment this skips "=", CR and LF, joining the two halves
      // of a soft-wrapped line.
      i += 2;
      continue;
    }
    if (s.substr(i + 1).starts_with("\n")) {
      i += 1;
      continue;
    }
    if (i + 2 < s.size()) {
      const int h = eml_hex_value(s[i + 1]);
      const int l = eml_hex_value(s[i + 2]);
      if (h >= 0 && l >= 0) {
        bytes += static_cast<char>(h * 16 + l);
        i += 2;
        continue;
      }
    }
    // An "=" that starts no valid escape stays as text, and the characters after it are then
    // copied as usual.
    bytes += '=';
  }
  return eml_lossy_utf8(bytes);
}

// The end of a part's body: the next CR LF followed by "--", or the end of the text.
std::size_t eml_body_end(std::string_view eml, std::size_t from) {
  const auto at = eml.find("\r\n--", from);
  return at == std::string_view::npos ? eml.size() : at;
}

// A picture taken out of the HTML: its id without angle brackets, the type between "data:" and
// ";", and the payload still encoded.
struct EmlPicture {
  std::string cid;
  std::string media_type;
  std::string payload;
};

}  // namespace

// The name is lower-cased because find_nocase expects that of its needle. A header that is present
// but empty gives an empty string, not nullopt.
std::optional<std::string> extract_header(std::string_view block, std::string_view name) {
  const std::string needle = ascii::lower(name) + ":";
  const auto at = find_nocase(block, needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto value = block.substr(at + needle.size());
  const auto end = value.find_first_of("\r\n");
  if (end != std::string_view::npos) value = value.substr(0, end);
  return std::string(eml_trim(value));
}

std::string build_eml_for_server(std::string_view html) {
  std::string rewritten;
  rewritten.reserve(html.size());
  std::vector<EmlPicture> pictures;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto start = html.find("data:image/", pos);
    if (start == std::string_view::npos) {
      rewritten.append(html.substr(pos));
      break;
    }
    rewritten.append(html.substr(pos, start - pos));
    // The offset of 5 skips "data:", so the media type starts at "image/".
    const auto semicolon = html.find(';', start + 5);
    const auto comma = html.find(',', start + 5);
    const auto payload_end =
        comma == std::string_view::npos ? std::string_view::npos : html.find_first_of(" \"'>", comma + 1);
    if (semicolon == std::string_view::npos || comma == std::string_view::npos ||
        payload_end == std::string_view::npos) {
      // An incomplete URL stays as text. Writing one letter and searching on from the next
      // character guarantees progress, and the following rounds copy the rest.
      rewritten += 'd';
      pos = start + 1;
      continue;
    }
    EmlPicture picture{"sig-" + eml_hex_uuid() + "@" + std::string(kCidDomain),
                    std::string(html.substr(start + 5, semicolon - (start + 5))),
                    std::string(html.substr(comma + 1, payload_end - (comma + 1)))};
    rewritten += "cid:" + picture.cid;
    pictures.push_back(std::move(picture));
    // Resumes on the delimiter itself, so the quote that closes the attribute is copied. For a URL
    // "data:image/png;base64,AAAA" in quotes, the type is "image/png", the payload "AAAA", and the
    // closing quote remains in the HTML.
    pos = payload_end;
  }
  std::string out;
  if (pictures.empty()) {
    out.reserve(html.size() + 48);
    out += "Content-Type: text/html; charset=utf-8";
    out += kCrlf;
    out += kCrlf;
    out.append(html);
    return out;
  }
  const std::string boundary = "----=_Part_" + eml_hex_uuid();
  out.reserve(rewritten.size() + html.size() / 2 + 256);
  out += "Content-Type: multipart/related; boundary=\"" + boundary + "\"";
  out += kCrlf;
  out += kCrlf;
  out += "--" + boundary;
  out += kCrlf;
  out += "Content-Type: text/html; charset=utf-8";
  out += kCrlf;
  out += kCrlf;
  out += rewritten;
  // This line break belongs to the delimiter that follows, not to the HTML; eml_body_end stops in
  // front of it when the text is read back.
  out += kCrlf;
  for (const auto& p : pictures) {
    out += "--" + boundary;
    out += kCrlf;
    out += "Content-Type: " + p.media_type;
    out += kCrlf;
    out += "Content-Transfer-Encoding: base64";
    out += kCrlf;
    out += "Content-ID: <" + p.cid + ">";
    out += kCrlf;
    out += kCrlf;
    out += p.payload;
    out += kCrlf;
  }
  out += "--" + boundary + "--";
  out += kCrlf;
  return out;
}

// Falls back to the input as it stands when there is no text/html header or no blank line after
// it.
std::string extract_html_from_eml(std::string_view eml) {
  if (eml.empty()) return {};
  const auto part = find_nocase(eml, "content-type: text/html");
  if (part == std::string_view::npos) return std::string(eml);
  const auto header_end = eml.find("\r\n\r\n", part);
  if (header_end == std::string_view::npos) return std::string(eml);
  const auto headers = eml.substr(part, header_end - part);
  const auto body_start = header_end + 4;
  const auto body = eml_trim(eml.substr(body_start, eml_body_end(eml, body_start) - body_start));

  std::string html;
  const auto encoding = extract_header(headers, "Content-Transfer-Encoding");
  const std::string transfer = encoding ? ascii::lower(*encoding) : std::string();
  if (transfer == "base64") {
    auto decoded = decode_padded_base64(eml_without_spaces(body));
    // If decoding fails or the bytes are not UTF-8, the trimmed body is used undecoded.
    html = decoded && eml_is_utf8(*decoded) ? std::move(*decoded) : std::string(body);
  } else if (transfer == "quoted-printable") {
    html = decode_quoted_printable(body);
  } else {
    html = std::string(body);
  }

  // Maps a Content-ID without brackets to its finished data URL; when an id occurs twice, the
  // later part wins.
  std::map<std::string, std::string> data_urls;
  std::size_t search = 0;
  while (true) {
    const auto at = find_nocase(eml, "content-type: image/", search);
    if (at == std::string_view::npos) break;
    const auto type_start = at + std::string_view("content-type: ").size();
    const auto type_end = eml.find_first_of(";\r\n", type_start);
    const std::string media_type = ascii::lower(
        eml_trim(eml.substr(type_start, (type_end == std::string_view::npos ? eml.size() : type_end) - type_start)));
    const auto part_header_end = eml.find("\r\n\r\n", at);
    if (part_header_end == std::string_view::npos) break;
    const auto data_start = part_header_end + 4;
    const auto data_end = eml_body_end(eml, data_start);
    // Moved on before the Content-ID checks, because their `continue` would otherwise find the
    // same part again without end.
    search = data_end;
    auto cid = extract_header(eml.substr(at, part_header_end - at), "Content-ID");
    if (!cid) continue;
    // A view into `cid`, which lives as long as this round. The brackets go because "cid:"
    // references in the HTML do not carry them.
    std::string_view id = *cid;
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    if (id.empty()) continue;
    // Whitespace is removed so that a payload wrapped over several lines becomes one unbroken URL.
    data_urls[std::string(id)] =
        "data:" + media_type + ";base64," + eml_without_spaces(eml_trim(eml.substr(data_start, data_end - data_start)));
  }
  if (data_urls.empty()) return html;

  // One pass over the HTML: each "cid:" followed by a known id gives way to its picture.
  std::string out;
  out.reserve(html.size());
  std::size_t pos = 0;
  while (true) {
    const auto at = html.find("cid:", pos);
    if (at == std::string::npos) break;
    out.append(html, pos, at - pos);
    const std::string_view rest = std::string_view(html).substr(at + 4);
    const std::string* replacement = nullptr;
    std::size_t matched = 0;
    for (const auto& [id, url] : data_urls) {
      // The longest matching id wins. With ids "img1" and "img10", the text "cid:img10" matches
      // both, and taking the first would leave a stray "0" behind the wrong picture.
      if (rest.starts_with(id) && id.size() > matched) {
        replacement = &url;
        matched = id.size();
      }
    }
    if (replacement) {
      out += *replacement;
      // Positions refer to the source HTML, so the inserted URL itself is never searched for
      // references.
      pos = at + 4 + matched;
    } else {
      // A reference to an unknown id stays in the HTML as it was.
      out += "cid:";
      pos = at + 4;
    }
  }
  out.append(html, pos);
  return out;
}

}  // namespace brimlet::mail::signature::eml
