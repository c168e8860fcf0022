// The detection layer: valid UTF-8 stays as it is (a view), folded UTF-8 is repaired, an HTML <meta charset>
// is honoured, broken UTF-8 is told from legacy text, and otherwise the statistical guess decides, corrected
// towards EUC-KR for text shaped like Korean EUC-KR.
#include <uchardet/uchardet.h>
#include <unicode/ucsdet.h>

#include <array>

#include "mime_parser/decoders/charsets/charsets.h"
#include "mime_parser/decoders/utf8.h"

namespace brimlet::mime_parser::charsets {

namespace {

bool is_ws(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
// Covers the bit pattern 10xxxxxx only. The tighter second-byte limits after E0, ED, F0 and F4 are
// not checked here, so callers must validate the whole sequence separately.
bool is_cont(unsigned char c) { return c >= 0x80 && c <= 0xBF; }
unsigned char lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// A detector's answer as a WHATWG encoding usable as a guess (never UTF-8 or UTF-16).
std::optional<std::string_view> usable(const char* name) {
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::string_view n(name);
  std::optional<std::string_view> enc;
  // windows-1252 agrees with ASCII below 0x80 and also gives high bytes a meaning.
  if (n == "ASCII" || n == "ascii") {
    enc = "windows-1252";
  } else if (n == "UHC" || n == "uhc") {
    // UHC is the Windows extension of EUC-KR. The WHATWG euc-kr decoder covers it, but "uhc" is
    // not a WHATWG label, so the lookup would miss it.
    enc = "euc-kr";
  } else {
    enc = whatwg_lookup(n);
  }
  // "replacement" turns a whole non-empty input into one U+FFFD, so it is useless as a guess.
  // Returning nothing lets guess_icu move on to its next match.
  if (!enc || *enc == "utf-8" || *enc == "utf-16le" || *enc == "utf-16be" || *enc == "replacement") {
    return std::nullopt;
  }
  return enc;
}

std::optional<std::string_view> guess_uchardet(std::string_view bytes) {
  uchardet_t ud = uchardet_new();
  if (ud == nullptr) return std::nullopt;
  uchardet_handle_data(ud, bytes.data(), bytes.size());
  uchardet_data_end(ud);
  // The name belongs to the detector, so it has to be mapped to a static view before
  // uchardet_delete.
  auto enc = usable(uchardet_get_charset(ud));
  uchardet_delete(ud);
  return enc;
}

std::optional<std::string_view> guess_icu(std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UCharsetDetector* det = ucsdet_open(&status);
  if (U_FAILURE(status)) return std::nullopt;
  std::optional<std::string_view> enc;
  // ICU takes a signed 32-bit length, so longer input is judged by its first 0x7FFFFFFF bytes. The
  // text is not copied and must stay alive until ucsdet_close.
  ucsdet_setText(det, bytes.data(), static_cast<int32_t>(std::min<std::size_t>(bytes.size(), 0x7FFFFFFF)), &status);
  int32_t count = 0;
  const UCharsetMatch** matches = ucsdet_detectAll(det, &count, &status);
  if (U_SUCCESS(status)) {
    // Matches come in order of falling confidence, so the first usable one is the best.
    for (int32_t i = 0; i < count && !enc; ++i) {
      UErrorCode s2 = U_ZERO_ERROR;
      enc = usable(ucsdet_getName(matches[i], &s2));
    }
  }
  ucsdet_close(det);
  return enc;
}

bool is_utf8_like(std::string_view enc) { return enc == "utf-8" || enc == "utf-16le" || enc == "utf-16be"; }

}  // namespace

std::string_view guess(std::string_view bytes) {
  if (auto enc = guess_uchardet(bytes)) return *enc;
  if (auto enc = guess_icu(bytes)) return *enc;
  return "windows-1252";
}

std::string_view detect(std::string_view bytes) {
  std::string_view g = guess(bytes);
  if (g == "euc-kr") return g;
  bool any = false;
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes B0 to C8 with trail bytes A1 to FE are the Hangul rows of KS X 1001. One high
    // byte outside such a pair keeps the guess: in "caf" followed by E9, the E9 has no trail byte,
    // so g is returned.
    if (i + 1 >= n || b < 0xB0 || b > 0xC8) return g;
    auto b2 = static_cast<unsigned char>(bytes[i + 1]);
    if (b2 < 0xA1 || b2 > 0xFE) return g;
    any = true;
    i += 2;
  }
  if (!any) return g;
  // A single-byte decoder accepts nearly any byte, so a clean decode would prove nothing and the
  // Hangul shape wins outright. A multi-byte guess is overruled only if it fails to decode.
  if (is_single_byte_encoding(g)) return "euc-kr";
  bool errors = false;
  decode_whatwg(g, bytes, &errors);
  return errors ? std::string_view("euc-kr") : g;
}

std::optional<std::size_t> find_ci(std::string_view haystack, std::string_view needle) {
  if (haystack.size() < needle.size()) return std::nullopt;
  // Must come before needle[0] is read.
  if (needle.empty()) return 0;
  unsigned char first = lower(static_cast<unsigned char>(needle[0]));
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (lower(static_cast<unsigned char>(haystack[i])) != first) continue;
    std::size_t k = 1;
    while (k < needle.size() &&
           lower(static_cast<unsigned char>(haystack[i + k])) == lower(static_cast<unsigned char>(needle[k]))) {
      ++k;
    }
    if (k == needle.size()) return i;
  }
  return std::nullopt;
}

// Rejoins characters that a line fold has cut in two. For C3 0D 0A 20 A9 the lead C3 expects one
// byte and finds none, CR LF and the space are skipped, A9 completes it, and C3 A9 is written
// without the fold.
std::optional<std::string> try_repair_folded_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool repaired = false;
  std::size_t i = 0, n = s.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(s[i]);
    // C0, C1 and F5 upwards can never start a character. They get 0 like ASCII and stray
    // continuation bytes, and are copied through for the final check to judge.
    int expected = (b >= 0xC2 && b <= 0xDF) ? 1 : (b >= 0xE0 && b <= 0xEF) ? 2 : (b >= 0xF0 && b <= 0xF4) ? 3 : 0;
    if (expected == 0) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    int have = 0;
    while (have < expected && j < n && is_cont(static_cast<unsigned char>(s[j]))) {
      ++have;
      ++j;
    }
    if (have == expected) {
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    std::size_t k = j;
    bool line_break = false;
    if (k < n && s[k] == '\r' && k + 1 < n && s[k + 1] == '\n') {
      k += 2;
      line_break = true;
    } else if (k < n && s[k] == '\n') {
      k += 1;
      line_break = true;
    }
    if (line_break) {
      while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
      std::size_t missing = static_cast<std::size_t>(expected - have);
      bool ok = k + missing <= n;
      // The remaining bytes must all follow this one fold; a character split by two folds is not
      // rejoined.
      for (std::size_t m = 0; ok && m < missing; ++m) ok = is_cont(static_cast<unsigned char>(s[k + m]));
      if (ok) {
        std::string candidate(s.data() + i, j - i);
        candidate.append(s.data() + k, missing);
        if (utf8::is_valid(candidate)) {
          out += candidate;
          repaired = true;
          i = k + missing;
          continue;
        }
      }
    }
    // Only the lead byte is copied, so the bytes after it are examined afresh. The incomplete
    // sequence stays in out and makes the final check fail.
    out.push_back(static_cast<char>(b));
    ++i;
  }
  // All or nothing: one bad sequence anywhere discards the repairs, and the caller carries on with
  // the original bytes.
  if (repaired && utf8::is_valid(out)) return out;
  return std::nullopt;
}

// Weighs well-formed multi-byte characters against errors, since legacy text seldom forms valid
// sequences by chance. Four good characters outweigh one error (3 < 4), three do not (3 < 3), and
// pure ASCII gives false (0 < 0).
bool looks_like_broken_utf8(std::string_view s) {
  std::size_t errors = 0, good = 0, i = 0;
  while (i < s.size()) {
    utf8::Check c = utf8::check(s, i);
    for (std::size_t k = i; k < c.valid_up_to; ++k) {
      if (static_cast<unsigned char>(s[k]) >= 0xC0) ++good;
    }
    if (c.error_len < 0) break;
    ++errors;
    // A zero length offers nothing to skip, so going on would check the same position forever.
    if (c.error_len == 0) break;
    i = c.valid_up_to + static_cast<std::size_t>(c.error_len);
  }
  return 3 * errors < good;
}

std::optional<std::string_view> meta_charset(std::string_view bytes) {
  std::string_view window = bytes.substr(0, std::min<std::size_t>(bytes.size(), 1024));
  std::size_t pos = 0;
  while (pos < window.size()) {
    auto m = find_ci(window.substr(pos), "<meta");
    if (!m) return std::nullopt;
    std::size_t after = pos + *m + 5;
    std::size_t gt = window.find('>', after);
    std::size_t tag_end = gt == std::string_view::npos ? window.size() : gt;
    std::string_view region = window.substr(after, tag_end - after);
    std::size_t rpos = 0;
    bool next_tag = false;
    while (!next_tag) {
      auto c = find_ci(region.substr(rpos), "charset");
      if (!c) break;
      std::size_t k = rpos + *c + 7;
      // Moves past this match first, so that each "continue" below resumes the search further
      // along the same tag.
      rpos = k;
      while (k < region.size() && is_ws(static_cast<unsigned char>(region[k]))) ++k;
      if (k >= region.size() || region[k] != '=') continue;
      ++k;
      while (k < region.size() &&
             (is_ws(static_cast<unsigned char>(region[k])) || region[k] == '"' || region[k] == '\'')) {
        ++k;
      }
      std::size_t start = k;
      while (k < region.size()) {
        char ch = region[k];
        bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                  ch == '.' || ch == ':' || ch == '_';
        if (!ok) break;
        ++k;
      }
      if (k == start) continue;
      // For ` charset="EUC-KR"` the loops skip the equals sign and quote, and the name ends at the
      // closing quote, so EUC-KR is looked up. The form content="text/html; charset=..." works the
      // same way.
      auto enc = whatwg_lookup(region.substr(start, k - start));
      if (!enc) {
        // An unknown name gives up on this tag only; a later <meta> may still declare a usable
        // one.
        next_tag = true;
        break;
      }
      // A tag readable as ASCII cannot be in UTF-16, and decode_unlabeled asks only after UTF-8
      // validation has failed. Such a declaration ends the search and leaves the choice to the
      // byte checks.
      if (is_utf8_like(*enc)) return std::nullopt;
      return enc;
    }
    pos = tag_end;
  }
  return std::nullopt;
}

Text decode_unlabeled(std::string_view bytes, bool is_html, bool lenient_tail) {
  utf8::Check c = utf8::check(bytes);
  // The result refers to the caller's buffer, which must outlive it.
  if (c.error_len < 0) return Text::borrowed(bytes);
  if (lenient_tail && c.error_len == 0) return Text::owned(utf8::lossy(bytes));
  // Tried before the <meta> and statistical steps, which would decode repairable UTF-8 as a legacy
  // charset.
  if (auto repaired = try_repair_folded_utf8(bytes)) return Text::owned(std::move(*repaired));
  if (is_html) {
    if (auto enc = meta_charset(bytes)) return Text::owned(decode_whatwg(*enc, bytes));
  }
  if (looks_like_broken_utf8(bytes)) return Text::owned(utf8::lossy(bytes));
  return Text::owned(decode_whatwg(detect(bytes), bytes));
}

// The label only decides whether the text claims to be ASCII or UTF-8. Any other label is ignored
// here, even one whatwg_lookup knows, and the bytes are judged as if unlabelled.
Text decode_unmapped(std::string_view bytes, std::optional<std::string_view> label, bool is_html,
                     bool lenient_tail) {
  if (!label) return decode_unlabeled(bytes, is_html, lenient_tail);
  std::string_view l = *label;
  while (!l.empty() && is_ws(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
  while (!l.empty() && is_ws(static_cast<unsigned char>(l.back()))) l.remove_suffix(1);
  // Needed besides whatwg_lookup, which maps the ASCII names to windows-1252 and does not know
  // "utf_8". Entries must be lower case, because only the label is folded.
  static constexpr std::array<std::string_view, 7> kUtf8Labels = {"us-ascii", "ascii",  "us_ascii", "ansi_x3.4-1968",
                                                                  "utf-8",    "utf8",   "utf_8"};
  bool utf8_path = false;
  for (auto cand : kUtf8Labels) {
    if (cand.size() != l.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; eq && i < l.size(); ++i) eq = lower(static_cast<unsigned char>(l[i])) == cand[i];
    if (eq) {
      utf8_path = true;
      break;
    }
  }
  if (!utf8_path) {
    auto enc = whatwg_lookup(l);
    utf8_path = enc && *enc == "utf-8";
  }
  if (!utf8_path) return decode_unlabeled(bytes, is_html, lenient_tail);

  utf8::Check c = utf8::check(bytes);
  if (c.error_len < 0) return Text::borrowed(bytes);
  if (lenient_tail && c.error_len == 0) return Text::owned(utf8::lossy(bytes));
  if (auto repaired = try_repair_folded_utf8(bytes)) return Text::owned(std::move(*repaired));
  if (looks_like_broken_utf8(bytes)) return Text::owned(utf8::lossy(bytes));
  std::string_view enc = detect(bytes);
  // Against a UTF-8 or ASCII label, a guess counts only if it is multi-byte and decodes without
  // errors. A single-byte guess would succeed on almost anything, so the text is kept as damaged
  // UTF-8 instead.
  if (!is_utf8_like(enc) && !is_single_byte_encoding(enc)) {
    bool errors = false;
    std::string out = decode_whatwg(enc, bytes, &errors);
    if (!errors) return Text::owned(std::move(out));
  }
  return Text::owned(utf8::lossy(bytes));
}

std::string decode_unmapped_owned(std::string bytes, std::optional<std::string_view> label, bool is_html,
                                  bool lenient_tail) {
  // Returning the by-value parameter moves it, so valid input is handed back without a copy.
  if (utf8::is_valid(bytes)) return bytes;
  return decode_unmapped(bytes, label, is_html, lenient_tail).str();
}

Text decode_labeled(std::string_view bytes, std::optional<std::string_view> label, bool is_html, bool lenient_tail) {
  if (label) {
    // A table label wins without looking at the bytes, even if they are valid UTF-8.
    if (Decoder d = charset_decoder(*label)) return Text::owned(d(bytes));
  }
  return decode_unmapped(bytes, label, is_html, lenient_tail);
}

}  // namespace brimlet::mime_parser::charsets
