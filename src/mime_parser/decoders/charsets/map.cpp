/*
 * Resolves a charset label to a decoder function by binary search in a table built at compile
 * time. charset_decoder folds the label into a stack buffer, searches for it and returns the
 * function pointer, or nullptr if the label is not listed. decode_labeled calls that pointer on
 * the bytes and takes nullptr as the sign to go to decode_unmapped instead. The UTF-8 and ASCII
 * labels have no entry, so text carrying them takes that second path, where it is validated first.
 * There is no mutable state, so lookups can run in any order and from several threads at once.
 */
#include <algorithm>
#include <array>

#include "mime_parser/decoders/charsets/charsets.h"

namespace brimlet::mime_parser::charsets {

namespace {

// One label in folded form with its decoder. The view points at a string literal, so it stays
// valid for the whole run. Several labels may share one decoder, as "l1", "latin1" and "cp819" do.
struct Entry {
  std::string_view label;
  Decoder decoder;
};

// Sorted by label (byte order) for binary search.
constexpr auto kTable = [] {
  // The size must equal the number of rows. Too many rows do not compile, but too few would leave
  // empty labels at the end, which breaks the sort order and makes searches miss. New labels must
  // be lower case with '_' for '-', or no folded key can equal them. In byte order digits come
  // before ':' and '_' comes after digits, so "iso_8859_16:2001" precedes "iso_8859_1:1987" and
  // "latin_9" follows "latin8".
  std::array<Entry, 149> t{{
      {"850", decoder_ibm_850},
      {"866", decoder_ibm866},
      {"arabic", decoder_iso_8859_6},
      {"asmo_708", decoder_iso_8859_6},
      {"big5", decoder_big5},
      {"cp819", decoder_iso_8859_1},
      {"cp850", decoder_ibm_850},
      {"cp866", decoder_ibm866},
      {"cp936", decoder_gbk},
      {"csbig5", decoder_big5},
      {"cseuckr", decoder_euc_kr},
      {"cseucpkdfmtjapanese", decoder_euc_jp},
      {"csgb18030", decoder_gb18030},
      {"csgbk", decoder_gbk},
      {"csibm866", decoder_ibm866},
      {"csiso2022jp", decoder_iso2022_jp},
      {"csiso885913", decoder_iso_8859_13},
      {"csiso885914", decoder_iso_8859_14},
      {"csiso885915", decoder_iso_8859_15},
      {"csiso885916", decoder_iso_8859_16},
      {"csisolatin1", decoder_iso_8859_1},
      {"csisolatin2", decoder_iso_8859_2},
      {"csisolatin3", decoder_iso_8859_3},
      {"csisolatin4", decoder_iso_8859_4},
      {"csisolatin5", decoder_iso_8859_9},
      {"csisolatin6", decoder_iso_8859_10},
      {"csisolatinarabic", decoder_iso_8859_6},
      {"csisolatincyrillic", decoder_iso_8859_5},
      {"csisolatingreek", decoder_iso_8859_7},
      {"csisolatinhebrew", decoder_iso_8859_8},
      {"cskoi8r", decoder_koi8_r},
      {"cskoi8u", decoder_koi8_u},
      {"csmacintosh", decoder_macintosh},
      {"cspc850multilingual", decoder_ibm_850},
      {"csshiftjis", decoder_shift_jis},
      {"cstis620", decoder_tis_620},
      {"csutf16", decoder_utf16},
      {"csutf16be", decoder_utf16_be},
      {"csutf16le", decoder_utf16_le},
      {"csutf7", decoder_utf7},
      {"cswindows1250", decoder_cp1250},
      {"cswindows1251", decoder_cp1251},
      {"cswindows1252", decoder_cp1252},
      {"cswindows1253", decoder_cp1253},
      {"cswindows1254", decoder_cp1254},
      {"cswindows1255", decoder_cp1255},
      {"cswindows1256", decoder_cp1256},
      {"cswindows1257", decoder_cp1257},
      {"cswindows1258", decoder_cp1258},
      {"cswindows874", decoder_windows874},
      {"cyrillic", decoder_iso_8859_5},
      {"ecma_114", decoder_iso_8859_6},
      {"ecma_118", decoder_iso_8859_7},
      {"elot_928", decoder_iso_8859_7},
      {"euc_jp", decoder_euc_jp},
      {"euc_kr", decoder_euc_kr},
      {"extended_unix_code_packed_format_for_japanese", decoder_euc_jp},
      {"gb18030", decoder_gb18030},
      {"gb2312", decoder_gb18030},
      {"gbk", decoder_gbk},
      {"greek", decoder_iso_8859_7},
      {"greek8", decoder_iso_8859_7},
      {"hebrew", decoder_iso_8859_8},
      {"ibm819", decoder_iso_8859_1},
      {"ibm850", decoder_ibm_850},
      {"ibm866", decoder_ibm866},
      {"iso_2022_jp", decoder_iso2022_jp},
      {"iso_8859_1", decoder_iso_8859_1},
      {"iso_8859_10", decoder_iso_8859_10},
      {"iso_8859_10:1992", decoder_iso_8859_10},
      {"iso_8859_11", decoder_tis_620},
      {"iso_8859_13", decoder_iso_8859_13},
      {"iso_8859_14", decoder_iso_8859_14},
      {"iso_8859_14:1998", decoder_iso_8859_14},
      {"iso_8859_15", decoder_iso_8859_15},
      {"iso_8859_16", decoder_iso_8859_16},
      {"iso_8859_16:2001", decoder_iso_8859_16},
      {"iso_8859_1:1987", decoder_iso_8859_1},
      {"iso_8859_2", decoder_iso_8859_2},
      {"iso_8859_2:1987", decoder_iso_8859_2},
      {"iso_8859_3", decoder_iso_8859_3},
      {"iso_8859_3:1988", decoder_iso_8859_3},
      {"iso_8859_4", decoder_iso_8859_4},
      {"iso_8859_4:1988", decoder_iso_8859_4},
      {"iso_8859_5", decoder_iso_8859_5},
      {"iso_8859_5:1988", decoder_iso_8859_5},
      {"iso_8859_6", decoder_iso_8859_6},
      {"iso_8859_6:1987", decoder_iso_8859_6},
      {"iso_8859_7", decoder_iso_8859_7},
      {"iso_8859_7:1987", decoder_iso_8859_7},
      {"iso_8859_8", decoder_iso_8859_8},
      {"iso_8859_8:1988", decoder_iso_8859_8},
      {"iso_8859_9", decoder_iso_8859_9},
      {"iso_8859_9:1989", decoder_iso_8859_9},
      {"iso_celtic", decoder_iso_8859_14},
      {"iso_ir_100", decoder_iso_8859_1},
      {"iso_ir_101", decoder_iso_8859_2},
      {"iso_ir_109", decoder_iso_8859_3},
      {"iso_ir_110", decoder_iso_8859_4},
      {"iso_ir_126", decoder_iso_8859_7},
      {"iso_ir_127", decoder_iso_8859_6},
      {"iso_ir_138", decoder_iso_8859_8},
      {"iso_ir_144", decoder_iso_8859_5},
      {"iso_ir_148", decoder_iso_8859_9},
      {"iso_ir_157", decoder_iso_8859_10},
      {"iso_ir_199", decoder_iso_8859_14},
      {"iso_ir_226", decoder_iso_8859_16},
      {"koi8_r", decoder_koi8_r},
      {"koi8_u", decoder_koi8_u},
      {"ks_c_5601_1987", decoder_euc_kr},
      {"ks_c_5601_1989", decoder_euc_kr},
      {"l1", decoder_iso_8859_1},
      {"l10", decoder_iso_8859_16},
      {"l2", decoder_iso_8859_2},
      {"l3", decoder_iso_8859_3},
      {"l4", decoder_iso_8859_4},
      {"l5", decoder_iso_8859_9},
      {"l6", decoder_iso_8859_10},
      {"l8", decoder_iso_8859_14},
      {"latin1", decoder_iso_8859_1},
      {"latin10", decoder_iso_8859_16},
      {"latin2", decoder_iso_8859_2},
      {"latin3", decoder_iso_8859_3},
      {"latin4", decoder_iso_8859_4},
      {"latin5", decoder_iso_8859_9},
      {"latin6", decoder_iso_8859_10},
      {"latin8", decoder_iso_8859_14},
      {"latin_9", decoder_iso_8859_15},
      {"mac", decoder_macintosh},
      {"macintosh", decoder_macintosh},
      {"ms936", decoder_gbk},
      {"ms_kanji", decoder_shift_jis},
      {"shift_jis", decoder_shift_jis},
      {"tis_620", decoder_tis_620},
      {"utf_16", decoder_utf16},
      {"utf_16be", decoder_utf16_be},
      {"utf_16le", decoder_utf16_le},
      {"utf_7", decoder_utf7},
      {"windows_1250", decoder_cp1250},
      {"windows_1251", decoder_cp1251},
      {"windows_1252", decoder_cp1252},
      {"windows_1253", decoder_cp1253},
      {"windows_1254", decoder_cp1254},
      {"windows_1255", decoder_cp1255},
      {"windows_1256", decoder_cp1256},
      {"windows_1257", decoder_cp1257},
      {"windows_1258", decoder_cp1258},
      {"windows_874", decoder_windows874},
      {"windows_936", decoder_gbk},
  }};
  return t;
}();

}  // namespace

// Drops its input and returns an empty string; the bytes are not passed through.
std::string no_op(std::string_view) { return {}; }

// Counts labels, not distinct decoders, so aliases are included.
std::size_t label_count() { return kTable.size(); }

// Folds case and hyphens, so "ISO-8859-1" becomes "iso_8859_1" and finds decoder_iso_8859_1.
// Surrounding whitespace is not trimmed: " latin1" is not found and gives nullptr.
Decoder charset_decoder(std::string_view label) {
  // The bounds are the shortest and longest labels in the table: "l1" has 2 characters and
  // "extended_unix_code_packed_format_for_japanese" has 45. The upper one also keeps the loop
  // inside buf, so a longer label needs both 45s raised.
  if (label.size() < 2 || label.size() > 45) return nullptr;
  char buf[45];
  for (std::size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    // Only ASCII letters change, whatever the locale. Other bytes are kept and simply match no
    // label.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '-') c = '_';
    buf[i] = c;
  }
  // buf has no terminating zero, so the length has to come from the label.
  std::string_view key(buf, label.size());
  // Finds the first label not less than the key, which is right only while the table is sorted by
  // the same byte comparison.
  auto it = std::lower_bound(kTable.begin(), kTable.end(), key,
                             [](const Entry& e, std::string_view k) { return e.label < k; });
  // lower_bound also stops at a near miss: "latin7" lands on "latin8", so equality must be tested.
  // A key beyond the last label gives end(), which must be ruled out before it is dereferenced.
  if (it == kTable.end() || it->label != key) return nullptr;
  return it->decoder;
}

}  // namespace brimlet::mime_parser::charsets
