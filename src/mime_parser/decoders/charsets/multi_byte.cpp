// Multi-byte decoders through ICU. Each WHATWG encoding is decoded by the ICU converter that implements it:
// EUC-KR is ICU's windows-949, Shift_JIS windows-31j, Big5 Big5-HKSCS, and GBK decodes as gb18030.
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <vector>

#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/charsets/icu_decode.h"
#include "mime_parser/decoders/utf8.h"

namespace brimlet::mime_parser::charsets {

namespace {

// The converter keeps a pointer to this object as its callback context, so it must outlive the
// converter: ICU also runs the callback, with reason UCNV_CLOSE, during ucnv_close.
struct CallbackState {
  bool errors = false;
};

void U_CALLCONV to_unicode_callback(const void* context, UConverterToUnicodeArgs* args, const char*, int32_t,
                                    UConverterCallbackReason reason, UErrorCode* err) {
  // ICU calls this for reset, close and clone as well; those reasons carry no bad bytes and must
  // not set the flag.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  // ICU enters with err holding the failure. Clearing it below tells the converter to go on, and
  // without that ucnv_cbToUWriteUChars would return at once and write nothing.
  static_cast<CallbackState*>(const_cast<void*>(context))->errors = true;
  *err = U_ZERO_ERROR;
  static const UChar replacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &replacement, 1, 0, err);
}

}  // namespace

std::string multi_byte_decoder(const char* icu_name, std::string_view bytes, bool* had_errors) {
  std::string out;
  if (had_errors) *had_errors = false;
  if (bytes.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(icu_name, &status);
  if (U_FAILURE(status) || conv == nullptr) {
    // A converter missing from the ICU data: keep what is ASCII, mark the rest.
    if (had_errors) *had_errors = true;
    out = utf8::lossy(bytes);
    return out;
  }
  CallbackState state;
  ucnv_setToUCallBack(conv, to_unicode_callback, &state, nullptr, nullptr, &status);
  // A starting size, not a limit: the loop doubles the buffer whenever ICU reports it full.
  std::vector<UChar> units(bytes.size() + 16);
  const char* src = bytes.data();
  const char* src_end = bytes.data() + bytes.size();
  std::size_t used = 0;
  while (true) {
    UChar* target = units.data() + used;
    UChar* target_end = units.data() + units.size();
    // ICU functions do nothing when handed a failing status, so the overflow of the previous pass
    // has to be cleared before the retry.
    status = U_ZERO_ERROR;
    // ICU advances src itself, so a retry goes on where the last pass stopped. The flush flag is
    // true because the whole input is here: a character cut off at the end is then reported to the
    // callback instead of being held back for more bytes.
    ucnv_toUnicode(conv, &target, target_end, &src, src_end, nullptr, true, &status);
    used = static_cast<std::size_t>(target - units.data());
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // Resizing may move the buffer, which is why target is worked out again from the count in
      // used.
      units.resize(units.size() * 2);
      continue;
    }
    break;
  }
  ucnv_close(conv);
  if (U_FAILURE(status)) state.errors = true;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < used; ++i) {
    UChar u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < used && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // Units D83D DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written as one four-byte
      // character.
      utf8::append(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.append(utf8::kReplacement);
    } else {
      utf8::append(out, u);
    }
  }
  out.shrink_to_fit();
  if (had_errors) *had_errors = state.errors;
  return out;
}

// These wrappers pass no error flag, so a U+FFFD in the text is the caller's sole sign of bad
// input.
std::string decoder_gbk(std::string_view b) { return multi_byte_decoder("gb18030", b, nullptr); }
std::string decoder_gb18030(std::string_view b) { return multi_byte_decoder("gb18030", b, nullptr); }
std::string decoder_big5(std::string_view b) { return multi_byte_decoder("Big5-HKSCS", b, nullptr); }
std::string decoder_euc_jp(std::string_view b) { return multi_byte_decoder("EUC-JP", b, nullptr); }
std::string decoder_iso2022_jp(std::string_view b) { return multi_byte_decoder("ISO-2022-JP", b, nullptr); }
std::string decoder_shift_jis(std::string_view b) { return multi_byte_decoder("windows-31j", b, nullptr); }
std::string decoder_euc_kr(std::string_view b) { return multi_byte_decoder("windows-949", b, nullptr); }
std::string decoder_ibm866(std::string_view b) { return multi_byte_decoder("IBM866", b, nullptr); }
std::string decoder_windows874(std::string_view b) { return multi_byte_decoder("windows-874", b, nullptr); }

}  // namespace brimlet::mime_parser::charsets
