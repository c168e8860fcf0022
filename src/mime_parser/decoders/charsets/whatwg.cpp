// WHATWG encoding labels and decoding by WHATWG encoding name.
#include <algorithm>
#include <cstring>

#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/charsets/icu_decode.h"
#include "mime_parser/decoders/utf8.h"

namespace brimlet::mime_parser::charsets {

namespace tables {
#include "mime_parser/decoders/charsets/single_byte_tables.inc"
}  // namespace tables

namespace {

// The label table has to be sorted by label in byte order and hold lower-case labels, since
// whatwg_lookup folds its key and then searches by bisection.
struct WhatwgLabel {
  std::string_view label;
  std::string_view name;
};
#include "mime_parser/decoders/charsets/whatwg_labels.inc"

// Exactly one of table and icu is set in each entry of kRoutes. decode_whatwg relies on it: when
// icu is null it uses table without a further check.
struct Route {
  std::string_view name;
  const char16_t* table;  // own single-byte table, or
  const char* icu;        // ICU converter name
};

// Sorted by WHATWG name.
constexpr Route kRoutes[] = {
    {"big5", nullptr, "Big5-HKSCS"},
    {"euc-jp", nullptr, "EUC-JP"},
    {"euc-kr", nullptr, "windows-949"},
    {"gb18030", nullptr, "gb18030"},
    {"gbk", nullptr, "gb18030"},
    {"ibm866", nullptr, "IBM866"},
    {"iso-2022-jp", nullptr, "ISO-2022-JP"},
    {"iso-8859-10", tables::k_iso_8859_10, nullptr},
    {"iso-8859-13", tables::k_iso_8859_13, nullptr},
    {"iso-8859-14", tables::k_iso_8859_14, nullptr},
    {"iso-8859-15", tables::k_iso_8859_15, nullptr},
    {"iso-8859-16", tables::k_iso_8859_16, nullptr},
    {"iso-8859-2", tables::k_iso_8859_2, nullptr},
    {"iso-8859-3", tables::k_iso_8859_3, nullptr},
    {"iso-8859-4", tables::k_iso_8859_4, nullptr},
    {"iso-8859-5", tables::k_iso_8859_5, nullptr},
    {"iso-8859-6", tables::k_iso_8859_6, nullptr},
    {"iso-8859-7", tables::k_iso_8859_7, nullptr},
    {"iso-8859-8", tables::k_iso_8859_8, nullptr},
    {"iso-8859-8-i", tables::k_iso_8859_8, nullptr},
    {"koi8-r", tables::k_koi8_r, nullptr},
    {"koi8-u", tables::k_koi8_u, nullptr},
    {"macintosh", tables::k_macintosh, nullptr},
    {"shift_jis", nullptr, "windows-31j"},
    {"windows-1250", tables::k_cp1250, nullptr},
    {"windows-1251", tables::k_cp1251, nullptr},
    {"windows-1252", tables::k_cp1252, nullptr},
    {"windows-1253", tables::k_cp1253, nullptr},
    {"windows-1254", tables::k_cp1254, nullptr},
    {"windows-1255", tables::k_cp1255, nullptr},
    {"windows-1256", tables::k_cp1256, nullptr},
    {"windows-1257", tables::k_cp1257, nullptr},
    {"windows-1258", tables::k_cp1258, nullptr},
    {"windows-874", nullptr, "windows-874"},
    {"x-mac-cyrillic", nullptr, "x-mac-cyrillic"},
};

// The search compares bytes, case included, so a new entry must go in byte order, not numeric
// order: "iso-8859-16" stands before "iso-8859-2", and "windows-874" after "windows-1258".
const Route* route_of(std::string_view name) {
  auto it = std::lower_bound(std::begin(kRoutes), std::end(kRoutes), name,
                             [](const Route& r, std::string_view n) { return r.name < n; });
  // lower_bound yields the first name not less than the key, which may be a different name or the
  // end.
  return it != std::end(kRoutes) && it->name == name ? it : nullptr;
}

bool is_ascii_ws(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

// Trims ASCII whitespace, lowers ASCII letters and looks the label up. The result is the view
// stored in the table, so it does not depend on the caller's label or on the local buffer.
std::optional<std::string_view> whatwg_lookup(std::string_view label) {
  while (!label.empty() && is_ascii_ws(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_ascii_ws(label.back())) label.remove_suffix(1);
  // The upper limit is the size of buf below; raise both together or the copy overruns.
  if (label.empty() || label.size() > 64) return std::nullopt;
  char buf[64];
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view key(buf, label.size());
  auto it = std::lower_bound(std::begin(k_whatwg_labels), std::end(k_whatwg_labels), key,
                             [](const WhatwgLabel& e, std::string_view k) { return e.label < k; });
  if (it == std::end(k_whatwg_labels) || it->label != key) return std::nullopt;
  return it->name;
}

// The name must be in the lower-case form used in kRoutes. The three names spelled out go through
// ICU, so their null table says nothing about width, yet they too use one byte per character.
bool is_single_byte_encoding(std::string_view encoding) {
  if (encoding == "x-user-defined") return true;
  const Route* r = route_of(encoding);
  if (r == nullptr) return false;
  return r->table != nullptr || encoding == "ibm866" || encoding == "windows-874" || encoding == "x-mac-cyrillic";
}

std::string decode_whatwg(std::string_view encoding, std::string_view bytes, bool* had_errors) {
  // Cleared first so that the branches below need to touch the flag just when they have something
  // to report.
  if (had_errors) *had_errors = false;
  if (encoding == "utf-8") {
    // The input is checked rather than the output, so a correctly encoded U+FFFD in the text is no
    // error.
    if (had_errors) *had_errors = !utf8::is_valid(bytes);
    return utf8::lossy(bytes);
  }
  if (encoding == "utf-16le" || encoding == "utf-16be") {
    std::string out = encoding == "utf-16le" ? decoder_utf16_le(bytes) : decoder_utf16_be(bytes);
    // The odd length is tested apart because the decoder drops an unpaired last byte without
    // leaving a mark in the output.
    if (had_errors) *had_errors = (bytes.size() % 2) != 0 || out.find(utf8::kReplacement) != std::string::npos;
    return out;
  }
  if (encoding == "x-user-defined") {
    std::string out;
    out.reserve(bytes.size() * 3);
    // The upper half maps to a private-use range: 0x80 becomes U+F780 and 0xFF becomes U+F7FF.
    for (unsigned char b : bytes) utf8::append(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    return out;
  }
  if (encoding == "replacement") {
    // However long the input is, it collapses into a single U+FFFD; empty input stays empty and
    // counts as no error.
    if (had_errors) *had_errors = !bytes.empty();
    return bytes.empty() ? std::string() : std::string(utf8::kReplacement);
  }
  const Route* r = route_of(encoding);
  // The recursion ends after one step, since "windows-1252" is present in kRoutes.
  if (r == nullptr) return decode_whatwg("windows-1252", bytes, had_errors);
  if (r->icu != nullptr) return multi_byte_decoder(r->icu, bytes, had_errors);
  std::string out = single_byte_decoder(r->table, bytes);
  // single_byte_decoder reports no errors, so the bytes are looked up a second time, but just when
  // the caller asks. A table entry of 0xFFFD marks a byte with no character.
  if (had_errors) {
    for (unsigned char b : bytes) {
      if (r->table[b] == 0xFFFD) {
        *had_errors = true;
        break;
      }
    }
  }
  return out;
}

}  // namespace brimlet::mime_parser::charsets
