// Charset decoding and detection: the label table, the single-byte, multi-byte and UTF decoders, and the
// detection layer for text whose label is unknown, says ASCII/UTF-8, or is missing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "mime_parser/core/text.h"

namespace brimlet::mime_parser::charsets {

// Bytes in, UTF-8 out; never fails (U+FFFD where bytes do not decode).
using Decoder = std::string (*)(std::string_view);

// ---- map: the fixed label table (labels normalised: ASCII lower case, '-' as '_').
Decoder charset_decoder(std::string_view label);
std::string no_op(std::string_view);
// How many labels the table knows (for tests).
std::size_t label_count();

// ---- single_byte
std::string single_byte_decoder(const char16_t* table, std::string_view bytes);
std::string decoder_iso_8859_1(std::string_view);
std::string decoder_iso_8859_2(std::string_view);
std::string decoder_iso_8859_3(std::string_view);
std::string decoder_iso_8859_4(std::string_view);
std::string decoder_iso_8859_5(std::string_view);
std::string decoder_iso_8859_6(std::string_view);
std::string decoder_iso_8859_7(std::string_view);
std::string decoder_iso_8859_8(std::string_view);
std::string decoder_iso_8859_9(std::string_view);
std::string decoder_iso_8859_10(std::string_view);
std::string decoder_iso_8859_13(std::string_view);
std::string decoder_iso_8859_14(std::string_view);
std::string decoder_iso_8859_15(std::string_view);
std::string decoder_iso_8859_16(std::string_view);
std::string decoder_tis_620(std::string_view);
std::string decoder_koi8_r(std::string_view);
std::string decoder_koi8_u(std::string_view);
std::string decoder_ibm_850(std::string_view);
std::string decoder_cp1250(std::string_view);
std::string decoder_cp1251(std::string_view);
std::string decoder_cp1252(std::string_view);
std::string decoder_cp1253(std::string_view);
std::string decoder_cp1254(std::string_view);
std::string decoder_cp1255(std::string_view);
std::string decoder_cp1256(std::string_view);
std::string decoder_cp1257(std::string_view);
std::string decoder_cp1258(std::string_view);
std::string decoder_macintosh(std::string_view);

// ---- multi_byte (through ICU, one fresh converter per call)
std::string decoder_gbk(std::string_view);
std::string decoder_gb18030(std::string_view);
std::string decoder_big5(std::string_view);
std::string decoder_euc_jp(std::string_view);
std::string decoder_iso2022_jp(std::string_view);
std::string decoder_shift_jis(std::string_view);
std::string decoder_euc_kr(std::string_view);
std::string decoder_ibm866(std::string_view);
std::string decoder_windows874(std::string_view);

// ---- utf
std::string decoder_utf16(std::string_view);
std::string decoder_utf16_le(std::string_view);
std::string decoder_utf16_be(std::string_view);
std::string decoder_utf7(std::string_view);

// ---- WHATWG encodings ("the encodings component"): names are the standard's lower-case names
// ("euc-kr", "windows-1252", "utf-8", ...), returned as views of static storage.
std::optional<std::string_view> whatwg_lookup(std::string_view label);
bool is_single_byte_encoding(std::string_view encoding);  // also true for x-user-defined
// Decodes the whole input as final; malformed sequences become U+FFFD and set *had_errors.
std::string decode_whatwg(std::string_view encoding, std::string_view bytes, bool* had_errors = nullptr);

// ---- detect
// The statistical guess: uchardet first, ICU's detector as fallback, answer mapped to a WHATWG name; never
// UTF-8 (windows-1252 when nothing else is found).
std::string_view guess(std::string_view bytes);
// guess() plus the correction towards EUC-KR for text shaped like KS X 1001 Hangul.
std::string_view detect(std::string_view bytes);
std::optional<std::size_t> find_ci(std::string_view haystack, std::string_view needle);
std::optional<std::string> try_repair_folded_utf8(std::string_view bytes);
bool looks_like_broken_utf8(std::string_view bytes);
// The encoding a `<meta` tag in the first 1024 bytes declares (not UTF-8/UTF-16).
std::optional<std::string_view> meta_charset(std::string_view bytes);

Text decode_unlabeled(std::string_view bytes, bool is_html, bool lenient_tail);
Text decode_unmapped(std::string_view bytes, std::optional<std::string_view> label, bool is_html, bool lenient_tail);
std::string decode_unmapped_owned(std::string bytes, std::optional<std::string_view> label, bool is_html,
                                  bool lenient_tail);

// A label known to the table decodes with its decoder, anything else goes through decode_unmapped.
Text decode_labeled(std::string_view bytes, std::optional<std::string_view> label, bool is_html, bool lenient_tail);

}  // namespace brimlet::mime_parser::charsets
