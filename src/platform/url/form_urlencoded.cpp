// application/x-www-form-urlencoded: "&"-separated pairs, "+" for space, percent-escapes decoded bytewise.
#include <cstdio>

#include "platform/url/url.h"

namespace brimlet::platform::url {

namespace {

// Invalid UTF-8 becomes U+FFFD, one per maximal invalid subpart, as the Encoding Standard's decoder does.
std::string form_lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::size_t needed = 0;
    // These bounds apply to the next continuation byte. Some lead bytes narrow them for the second
    // byte: 0xE0 and 0xF0 to refuse overlong forms, 0xED to refuse surrogates, 0xF4 to stay within
    // U+10FFFF.
    unsigned char lower = 0x80;
    unsigned char upper = 0xbf;
    if (b < 0x80) {
      out += in[i++];
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      needed = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      needed = 2;
      if (b == 0xe0) lower = 0xa0;
      if (b == 0xed) upper = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      needed = 3;
      if (b == 0xf0) lower = 0x90;
      if (b == 0xf4) upper = 0x8f;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    std::size_t seen = 0;
    while (seen < needed && j < in.size()) {
      const auto c = static_cast<unsigned char>(in[j]);
      if (c < lower || c > upper) break;
      // Only the second byte has special bounds; later ones use the full range.
      lower = 0x80;
      upper = 0xbf;
      ++j;
      ++seen;
    }
    if (seen == needed) {
      out.append(in.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // Resumes at the byte that broke the sequence, not behind it: E2 82 41 gives one U+FFFD and
    // then "A".
    i = j;
  }
  return out;
}

std::string form_decode_component(std::string_view text) {
  std::string spaced(text);
  // Must come before percent-decoding, or an escaped plus would turn into a space: "a+b%2Bc" gives
  // "a b+c".
  for (char& c : spaced) {
    if (c == '+') c = ' ';
  }
  return form_lossy_utf8(percent_decode(spaced));
}

void form_encode_into(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
               c == '.' || c == '_') {
      out += ch;
    } else {
      // Room for '%', two hex digits and the terminating zero.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
}

}  // namespace

FormPairs parse_form_urlencoded(std::string_view input) {
  FormPairs out;
  std::size_t start = 0;
  // The last round sets start to size + 1, which ends the loop. Empty sequences are skipped:
  // "a=1&&b" gives ("a", "1") and ("b", "").
  while (start <= input.size()) {
    std::size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    const std::string_view sequence = input.substr(start, amp - start);
    if (!sequence.empty()) {
      // Only the first '=' separates, so "a=b=c" has the value "b=c".
      const std::size_t eq = sequence.find('=');
      const std::string_view name = sequence.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
      out.emplace_back(form_decode_component(name), form_decode_component(value));
    }
    start = amp + 1;
  }
  return out;
}

std::string serialize_form_urlencoded(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least '=', so `out` is empty only before the first one: ("", "") and
    // ("a", "1") give "=&a=1".
    if (!out.empty()) out += '&';
    form_encode_into(out, name);
    out += '=';
    form_encode_into(out, value);
  }
  return out;
}

}  // namespace brimlet::platform::url
