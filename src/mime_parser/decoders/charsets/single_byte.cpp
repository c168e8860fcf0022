/*
 * Maps each byte through a table to one UTF-16 code unit and writes that unit as UTF-8. The loop
 * lives in one shared function, and a macro stamps out a named decoder per charset that does no
 * more than bind its table. No state is kept between calls.
 */
#include "mime_parser/decoders/charsets/charsets.h"

namespace brimlet::mime_parser::charsets {

namespace tables {
#include "mime_parser/decoders/charsets/single_byte_tables.inc"
}  // namespace tables

// The table is indexed by the raw byte, so it must have 256 entries. Entries are encoded as they
// stand, without a surrogate check, so a table must hold none.
std::string single_byte_decoder(const char16_t* table, std::string_view bytes) {
  std::string out;
  if (bytes.empty()) return out;
  // A 16-bit value takes at most three UTF-8 bytes, so with this size the writes through the raw
  // pointer need no bounds check.
  out.resize(bytes.size() * 3);
  char* o = out.data();
  // The unsigned type matters: a signed char of 0x80 or above would index before the table.
  for (unsigned char b : bytes) {
    char16_t cp = table[b];
    // For 0x20AC the last branch writes E2 82 AC.
    if (cp < 0x80) {
      *o++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *o++ = static_cast<char>(0xC0 | (cp >> 6));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *o++ = static_cast<char>(0xE0 | (cp >> 12));
      *o++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Cuts off the unused tail; the shrink that follows gives back the worst-case allocation.
  out.resize(static_cast<std::size_t>(o - out.data()));
  out.shrink_to_fit();
  return out;
}

#define BRIMLET_SINGLE_BYTE(fn, table) \
  std::string fn(std::string_view b) { return single_byte_decoder(tables::table, b); }
BRIMLET_SINGLE_BYTE(decoder_iso_8859_1, k_iso_8859_1)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_2, k_iso_8859_2)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_3, k_iso_8859_3)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_4, k_iso_8859_4)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_5, k_iso_8859_5)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_6, k_iso_8859_6)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_7, k_iso_8859_7)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_8, k_iso_8859_8)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_9, k_iso_8859_9)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_10, k_iso_8859_10)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_13, k_iso_8859_13)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_14, k_iso_8859_14)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_15, k_iso_8859_15)
BRIMLET_SINGLE_BYTE(decoder_iso_8859_16, k_iso_8859_16)
BRIMLET_SINGLE_BYTE(decoder_tis_620, k_tis_620)
BRIMLET_SINGLE_BYTE(decoder_koi8_r, k_koi8_r)
BRIMLET_SINGLE_BYTE(decoder_koi8_u, k_koi8_u)
BRIMLET_SINGLE_BYTE(decoder_ibm_850, k_ibm_850)
BRIMLET_SINGLE_BYTE(decoder_cp1250, k_cp1250)
BRIMLET_SINGLE_BYTE(decoder_cp1251, k_cp1251)
BRIMLET_SINGLE_BYTE(decoder_cp1252, k_cp1252)
BRIMLET_SINGLE_BYTE(decoder_cp1253, k_cp1253)
BRIMLET_SINGLE_BYTE(decoder_cp1254, k_cp1254)
BRIMLET_SINGLE_BYTE(decoder_cp1255, k_cp1255)
BRIMLET_SINGLE_BYTE(decoder_cp1256, k_cp1256)
BRIMLET_SINGLE_BYTE(decoder_cp1257, k_cp1257)
BRIMLET_SINGLE_BYTE(decoder_cp1258, k_cp1258)
BRIMLET_SINGLE_BYTE(decoder_macintosh, k_macintosh)
#undef BRIMLET_SINGLE_BYTE

}  // namespace brimlet::mime_parser::charsets
