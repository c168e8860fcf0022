// Lexical tokens of the IMAP formal syntax and the small productions several responses share.
#include <algorithm>
#include <cstring>

#include "imap_parser/grammar.h"

namespace brimlet::imap_parser {

Text TextStore::keep(std::string text) {
  blocks_.push_back(std::make_unique<std::string>(std::move(text)));
  return *blocks_.back();
}

namespace detail {
namespace {

// Computes the set of classes for one byte as bits, since a byte can belong to several. '7' is an
// atom, astring, quoted, text and digit byte; ']' is an astring, quoted and text byte but not an
// atom byte; a space is only quoted and text.
constexpr std::uint8_t class_of(unsigned b) {
  std::uint8_t cls = 0;
  const bool atom = b >= 0x21 && b <= 0x7F && b != '(' && b != ')' && b != '{' && b != '%' && b != '*' &&
                    b != '\\' && b != ']' && b != '"';
  if (atom) cls |= kAtomChar;
  if (atom || b == ']') cls |= kAstringChar;
  // 8-bit bytes are accepted inside quoted strings and response text: servers send them.
  if (b != 0 && b != '\r' && b != '\n' && b != '"' && b != '\\') cls |= kQuotedChar;
  if (b != 0 && b != '\r' && b != '\n') cls |= kTextChar;
  if (b >= '0' && b <= '9') cls |= kDigit;
  return cls;
}

// The constructor is constexpr, so the 256 entries are worked out at compile time.
struct ClassTable {
  std::uint8_t v[256];
  constexpr ClassTable() : v{} {
    for (unsigned b = 0; b < 256; ++b) v[b] = class_of(b);
  }
};
constexpr ClassTable kTable{};

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there do not start one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Bounds for the second byte, narrowed below for the lead bytes that need it. E0 80 80 is
  // refused because 80 is below A0, which rules out overlong forms, and F4 90 is refused because
  // it would pass U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Reached for stray continuation bytes, for C0 and C1, which could only start overlong forms,
    // and for F5 and above.
    return 0;
  }
  // A sequence cut off by the end of the string is invalid, not incomplete, since the string has
  // been delimited by the time it is checked.
  if (i + len > s.size()) return 0;
  auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

}  // namespace

// A plain array filled from kTable, because an array cannot be initialised from another one
// directly. The macros spell out the 256 indices, 64 per R64, and the values are constants, so the
// table is ready before any dynamic initialisation runs.
const std::uint8_t kClass[256] = {
#define R(i) kTable.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      // memcpy avoids an unaligned read. The mask tests the top bit of all eight bytes, so byte
      // order does not matter.
      std::memcpy(&w, s.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    // The fast loop can end exactly at the end of the string, where s[i] must not be read.
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Returns the input view itself when it is valid, and otherwise a repaired copy held by the store.
// The bytes 61 E9 62 become "a", U+FFFD and "b". The result therefore depends on the lifetime of
// the input or of the store.
Text lenient_utf8(Ctx& c, std::string_view s) {
  if (valid_utf8(s)) return s;
  std::string out;
  // A replacement takes three bytes, so the copy can become longer than the input. The reservation
  // is only a starting size.
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = utf8_sequence(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      // A truncated sequence counts as one replacement: skip its continuation bytes.
      while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && utf8_sequence(s, i) == 0) ++i;
    } else {
      out.append(s.data() + i, len);
      i += len;
    }
  }
  return c.store->keep(std::move(out));
}

// Compares without regard to case as far as the input goes. Against "BODY", the input "BAD" is a
// mismatch at once, while "BOD" is incomplete with one byte missing. What follows the keyword is
// not looked at, so "BODY" also matches the beginning of "BODYSTRUCTURE"; word is the variant that
// checks.
St keyword(Ctx& c, const char*& p, std::string_view kw) {
  const auto avail = static_cast<std::size_t>(c.end - p);
  const std::size_t n = std::min(avail, kw.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (lower(p[i]) != lower(kw[i])) return c.mismatch(p, "unexpected keyword");
  }
  if (avail < kw.size()) return c.incomplete(kw.size() - avail);
  p += kw.size();
  return St::ok;
}

// Needs one byte after the keyword to see that the word ends there, and is incomplete without it.
// That byte is left unread.
St word(Ctx& c, const char*& p, std::string_view kw) {
  const char* q = p;
  if (St st = keyword(c, q, kw); st != St::ok) return st;
  if (q == c.end) return c.incomplete(1);
  if (is(kAtomChar, *q)) return c.mismatch(p, "keyword is the start of a longer word");
  p = q;
  return St::ok;
}

St byte(Ctx& c, const char*& p, char b) {
  if (p == c.end) return c.incomplete(1);
  if (*p != b) return c.mismatch(p, "unexpected byte");
  ++p;
  return St::ok;
}

// Takes exactly one space. blanks accepts a run of spaces and tabs.
St sp(Ctx& c, const char*& p) {
  if (p == c.end) return c.incomplete(1);
  if (*p != ' ') return c.mismatch(p, "expected a space");
  ++p;
  return St::ok;
}

St crlf(Ctx& c, const char*& p) {
  const char* q = p;
  if (St st = keyword(c, q, "\r\n"); st != St::ok) {
    // Calls mismatch again only to record a clearer reason. A lone carriage return at the end of
    // the input remains incomplete.
    if (st == St::mismatch) c.mismatch(p, "expected the end of the line");
    return st;
  }
  p = q;
  return St::ok;
}

// A run that reaches the end of the input is accepted as it stands. More input is requested only
// when there is no blank at all.
St blanks(Ctx& c, const char*& p) {
  const char* q = p;
  while (q < c.end && (*q == ' ' || *q == '\t')) ++q;
  if (q == p) {
    if (p == c.end) return c.incomplete(1);
    return c.mismatch(p, "expected a space");
  }
  p = q;
  return St::ok;
}

// Accepts spaces before the parenthesis, which the formal syntax does not have. p passes them only
// if the parenthesis is found.
St close_paren(Ctx& c, const char*& p) {
  const char* q = p;
  while (q < c.end && *q == ' ') ++q;
  if (St st = byte(c, q, ')'); st != St::ok) return st;
  p = q;
  return St::ok;
}

// Like number, but a negative value is accepted and gives 0. Its digits are read as 64 bits
// because the value is dropped anyway, while a value without a sign must fit in 32 bits.
St count(Ctx& c, const char*& p, std::uint32_t& out) {
  if (p < c.end && *p == '-') {
    const char* q = p + 1;
    std::uint64_t ignored;
    if (St st = number64(c, q, ignored); st != St::ok) return st;
    out = 0;
    p = q;
    return St::ok;
  }
  return number(c, p, out);
}

St nil(Ctx& c, const char*& p) { return keyword(c, p, "NIL"); }

St number(Ctx& c, const char*& p, std::uint32_t& out) {
  std::uint64_t v;
  const char* q = p;
  if (St st = number64(c, q, v); st != St::ok) return st;
  // 4294967296 is the first value refused. p stays before the digits, while the failure position
  // is after them.
  if (v > 0xFFFFFFFFULL) return c.mismatch(q, "number does not fit in 32 bits");
  out = static_cast<std::uint32_t>(v);
  p = q;
  return St::ok;
}

// A number is complete only when a byte after it is present, because "12" at the end of the input
// may still become "123". Callers rely on this and read *p after success without an end check.
St number64(Ctx& c, const char*& p, std::uint64_t& out) {
  const char* q = p;
  while (q < c.end && is(kDigit, *q)) ++q;
  if (q == c.end) return c.incomplete(1);
  if (q == p) return c.mismatch(p, "expected a number");
  std::uint64_t v = 0;
  for (const char* d = p; d < q; ++d) {
    const auto digit = static_cast<std::uint64_t>(*d - '0');
    // Checks before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of
    // 5 still fits and gives the largest 64-bit value, while 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) return c.mismatch(q, "number does not fit in 64 bits");
    v = v * 10 + digit;
  }
  out = v;
  p = q;
  return St::ok;
}

// Finds the closing quote first and removes escapes afterwards. Without escapes, out is a view of
// the input; with them, it is a copy in the store. The backslash and the quote are not in
// kQuotedChar, so the scan stops at both, and it also stops at NUL, CR and LF, which are refused.
St quoted(Ctx& c, const char*& p, Bytes& out) {
  if (p == c.end) return c.incomplete(1);
  if (*p != '"') return c.mismatch(p, "expected a quoted string");
  const char* q = p + 1;
  bool escaped = false;
  for (;;) {
    if (q == c.end) return c.incomplete(std::nullopt);
    while (q < c.end && is(kQuotedChar, *q)) ++q;
    if (q == c.end) return c.incomplete(1);
    if (*q == '\\') {
      if (q + 1 == c.end) return c.incomplete(1);
      if (q[1] != '\\' && q[1] != '"') return c.mismatch(q + 1, "invalid escape in a quoted string");
      escaped = true;
      // Skips the escaped byte together with its backslash, so an escaped quote does not end the
      // string.
      q += 2;
      continue;
    }
    if (*q != '"') return c.mismatch(q, "invalid byte in a quoted string");
    break;
  }
  const std::string_view raw(p + 1, static_cast<std::size_t>(q - p - 1));
  if (!escaped) {
    out = raw;
  } else {
    // Undo the escapes: a delimiter sent as "\\" is the one byte "\".
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // The scan above has made sure that a byte follows each escaping backslash, so this step
      // stays inside raw.
      if (raw[i] == '\\') ++i;
      text.push_back(raw[i]);
    }
    out = c.store->keep(std::move(text));
  }
  p = q + 1;
  return St::ok;
}

// Reads a byte count in braces, a line end and then exactly that many bytes. They are not
// inspected, so they may contain quotes, line ends or NUL. The result is a view of the input, not
// a copy.
St literal(Ctx& c, const char*& p, Bytes& out) {
  const char* q = p;
  if (St st = byte(c, q, '{'); st != St::ok) return st;
  std::uint32_t n;
  if (St st = number(c, q, n); st != St::ok) return st;
  if (St st = keyword(c, q, "}\r\n"); st != St::ok) {
    if (st == St::mismatch) c.mismatch(q, "malformed literal announcement");
    return st;
  }
  const auto avail = static_cast<std::size_t>(c.end - q);
  // Reports the exact shortfall: with 10 bytes announced and 4 present, 6 are missing.
  if (avail < n) return c.incomplete(n - avail);
  out = std::string_view(q, n);
  p = q + n;
  return St::ok;
}

St string(Ctx& c, const char*& p, Bytes& out) {
  St st = quoted(c, p, out);
  if (st != St::mismatch) return st;
  // quoted does not move p on a mismatch, so the literal is tried at the same byte.
  return literal(c, p, out);
}

// The strict counterpart of lenient_utf8: invalid UTF-8 is a mismatch and p does not move. out has
// been written by then, so it counts only on ok.
St string_utf8(Ctx& c, const char*& p, Text& out) {
  const char* q = p;
  if (St st = string(c, q, out); st != St::ok) return st;
  if (!valid_utf8(out)) return c.mismatch(p, "invalid UTF-8");
  p = q;
  return St::ok;
}

St quoted_utf8(Ctx& c, const char*& p, Text& out) {
  const char* q = p;
  if (St st = quoted(c, q, out); st != St::ok) return st;
  if (!valid_utf8(out)) return c.mismatch(p, "invalid UTF-8");
  p = q;
  return St::ok;
}

// NIL clears out, whereas "" sets it to an empty string, so callers can tell an absent value from
// an empty one.
St nstring(Ctx& c, const char*& p, std::optional<Bytes>& out) {
  St st = nil(c, p);
  if (st == St::ok) {
    out.reset();
    return st;
  }
  if (st != St::mismatch) return st;
  Bytes b;
  st = string(c, p, b);
  if (st == St::ok) out = b;
  return st;
}

St nstring_utf8(Ctx& c, const char*& p, std::optional<Text>& out) {
  St st = nil(c, p);
  if (st == St::ok) {
    out.reset();
    return st;
  }
  if (st != St::mismatch) return st;
  Text t;
  st = string_utf8(c, p, t);
  if (st == St::ok) out = t;
  return st;
}

// The end of an atom shows only at the first byte that does not belong to it, so an atom that
// touches the end of the input is incomplete.
St atom(Ctx& c, const char*& p, Text& out) {
  const char* q = p;
  while (q < c.end && is(kAtomChar, *q)) ++q;
  if (q == c.end) return c.incomplete(1);
  if (q == p) return c.mismatch(p, "expected an atom");
  out = std::string_view(p, static_cast<std::size_t>(q - p));
  p = q;
  return St::ok;
}

St astring(Ctx& c, const char*& p, Bytes& out) {
  const char* q = p;
  while (q < c.end && is(kAstringChar, *q)) ++q;
  if (q == c.end) return c.incomplete(1);
  // No unquoted byte here, so the value has to be a quoted string or a literal.
  if (q == p) return string(c, p, out);
  out = std::string_view(p, static_cast<std::size_t>(q - p));
  p = q;
  return St::ok;
}

St astring_utf8(Ctx& c, const char*& p, Text& out) {
  const char* q = p;
  if (St st = astring(c, q, out); st != St::ok) return st;
  if (!valid_utf8(out)) return c.mismatch(p, "invalid UTF-8");
  p = q;
  return St::ok;
}

// The result keeps the backslash of a system flag, as in \Seen. A flag without one may contain
// ']', which an atom may not.
St flag(Ctx& c, const char*& p, Text& out) {
  if (p == c.end) return c.incomplete(1);
  const char* q = p;
  if (*q == '\\') {
    ++q;
    while (q < c.end && is(kAtomChar, *q)) ++q;
    if (q == c.end) return c.incomplete(1);
  } else {
    while (q < c.end && is(kAstringChar, *q)) ++q;
    if (q == c.end) return c.incomplete(1);
    if (q == p) return c.mismatch(p, "expected a flag");
  }
  out = std::string_view(p, static_cast<std::size_t>(q - p));
  p = q;
  return St::ok;
}

St flag_perm(Ctx& c, const char*& p, Text& out) {
  // Tested before flag, which would stop right after the backslash because '*' is not an atom
  // character. If only the backslash has arrived, flag reports incomplete.
  if (c.end - p >= 2 && p[0] == '\\' && p[1] == '*') {
    out = std::string_view(p, 2);
    p += 2;
    return St::ok;
  }
  return flag(c, p, out);
}

// Accepts an empty list and one space before the closing parenthesis. out is cleared once the
// opening parenthesis is read, so a failure after that point loses its former content.
St flag_list(Ctx& c, const char*& p, std::vector<Text>& out) {
  const char* q = p;
  if (St st = byte(c, q, '('); st != St::ok) return st;
  out.clear();
  Text f;
  St st = flag_perm(c, q, f);
  if (st == St::ok) {
    out.push_back(f);
    st = more_elements(c, q, ' ', out, [&](const char*& r, Text& more) { return flag_perm(c, r, more); });
    if (st != St::ok) return st;
  } else if (st != St::mismatch) {
    return st;
  }
  if (q == c.end) return c.incomplete(1);
  if (*q == ' ') ++q;
  if (St s2 = byte(c, q, ')'); s2 != St::ok) return s2;
  p = q;
  return St::ok;
}

namespace {
St uid_item(Ctx& c, const char*& p, UidSetItem& out) {
  const char* q = p;
  std::uint32_t a;
  if (St st = number(c, q, a); st != St::ok) return st;
  // number guarantees a byte after the digits, so *q is within the input.
  if (*q == ':') {
    ++q;
    std::uint32_t b;
    if (St st = number(c, q, b); st != St::ok) return st;
    // The ends are put in ascending order, so "9:4" gives the range 4 to 9 and users of the item
    // need not compare them.
    out = UidSetItem{UidSetItem::Kind::range, std::min(a, b), std::max(a, b)};
  } else {
    out = UidSetItem{UidSetItem::Kind::single, a, a};
  }
  p = q;
  return St::ok;
}
}  // namespace

// Needs at least one item: "3,7:5" gives the single 3 and the range 5 to 7. out is cleared only
// after the first item has been read.
St uid_set(Ctx& c, const char*& p, std::vector<UidSetItem>& out) {
  const char* q = p;
  UidSetItem item;
  if (St st = uid_item(c, q, item); st != St::ok) return st;
  out.clear();
  out.push_back(item);
  if (St st = more_elements(c, q, ',', out, [&](const char*& r, UidSetItem& more) { return uid_item(c, r, more); });
      st != St::ok)
    return st;
  p = q;
  return St::ok;
}

St id_parameter(Ctx& c, const char*& p, std::pair<Text, std::optional<Text>>& out) {
  const char* q = p;
  if (St st = string_utf8(c, q, out.first); st != St::ok) return st;
  // The run of blanks ends at the end of the input instead of waiting for more.
  const char* r = q;
  while (r < c.end && (*r == ' ' || *r == '\t')) ++r;
  // At the end of the input a missing blank is a mismatch too, where blanks would ask for more.
  if (r == q) return c.mismatch(q, "expected a blank after the ID field name");
  if (St st = nstring_utf8(c, r, out.second); st != St::ok) return st;
  p = r;
  return St::ok;
}

namespace {
// '/' is excluded because it separates components, '%' and '*' because they are wildcards in IMAP
// patterns. Bytes above 0x7F are not accepted.
bool component_byte(unsigned char b) { return b >= 0x1A && b <= 0x7F && b != '%' && b != '*' && b != '/'; }
bool starts(std::string_view v, std::size_t i, std::string_view prefix) {
  // The size is tested first because compare throws when i lies beyond the end of the string.
  return v.size() >= i + prefix.size() && v.compare(i, prefix.size(), prefix) == 0;
}
}  // namespace

// Checks a metadata entry name after astring has removed any quoting. For "/private/vendor/abc/x",
// i is 8 after the first component and 15 after the second; the loop then takes "/abc" and "/x"
// and ends at 21, the length of the name.
St entry_name(Ctx& c, const char*& p, Text& out) {
  const char* q = p;
  Bytes v;
  if (St st = astring(c, q, v); st != St::ok) return st;
  std::size_t i;
  bool after_shared = false;
  if (starts(v, 0, "/private")) {
    i = 8;
  } else if (starts(v, 0, "/shared")) {
    i = 7;
    after_shared = true;
  } else {
    return c.mismatch(p, "Entry Name doesn't start with /private or /shared");
  }
  // "/admin" is accepted only below "/shared". "/private/admin" ends in the last error branch.
  if (after_shared && starts(v, i, "/admin")) {
    i += 6;
  } else if (starts(v, i, "/comment")) {
    i += 8;
  } else if (starts(v, i, "/vendor")) {
    i += 7;
    if (!(i + 1 < v.size() && v[i] == '/' && component_byte(static_cast<unsigned char>(v[i + 1])))) {
      return c.mismatch(p, "Entry name has no component after /vendor");
    }
  } else {
    return c.mismatch(p, "Entry name is not continued with /admin, /vendor or /comment");
  }
  for (;;) {
    if (i == v.size() || v[i] == ' ' || v[i] == '\r') break;
    // Also refuses a longer word that starts like a known component: in "/private/commentary" the
    // byte after "/comment" is 'a', not a slash.
    if (v[i] != '/') return c.mismatch(p, "Entry name path is corrupted");
    ++i;
    while (i < v.size() && component_byte(static_cast<unsigned char>(v[i]))) ++i;
  }
  if (!valid_utf8(v)) return c.mismatch(p, "Entry name is not valid UTF-8");
  out = v;
  p = q;
  return St::ok;
}

St mailbox(Ctx& c, const char*& p, Text& out) {
  if (St st = astring_utf8(c, p, out); st != St::ok) return st;
  if (out.size() == 5 && lower(out[0]) == 'i' && lower(out[1]) == 'n' && lower(out[2]) == 'b' &&
      lower(out[3]) == 'o' && lower(out[4]) == 'x') {
    // IMAP treats INBOX without regard to case, so any spelling becomes this one and callers can
    // compare directly. Other names keep their case. The view refers to a string literal, so it
    // needs no entry in the store.
    out = "INBOX";
  }
  return St::ok;
}

// Finds the end of one value without interpreting it. out receives the raw text, including quotes,
// braces and parentheses. Strings and literals inside a list are skipped as units, so a
// parenthesis within them does not close the list.
St skip_value(Ctx& c, const char*& p, Bytes& out) {
  if (p == c.end) return c.incomplete(1);
  const char* q = p;
  Bytes ignored;
  switch (*q) {
    case '(': {
      // Held while the list is read, so nested lists add up. Nesting beyond the limit is fatal and
      // cannot exhaust the stack.
      DepthGuard guard(c);
      if (!guard.ok()) return c.fatal(q, "values nested too deeply");
      ++q;
      for (;;) {
        while (q < c.end && *q == ' ') ++q;
        if (q == c.end) return c.incomplete(1);
        if (*q == ')') {
          ++q;
          break;
        }
        if (St st = skip_value(c, q, ignored); st != St::ok) return st;
      }
      break;
    }
    case '"':
      if (St st = quoted(c, q, ignored); st != St::ok) return st;
      break;
    case '{':
      if (St st = literal(c, q, ignored); st != St::ok) return st;
      break;
    default: {
      // A literal may carry a leading '~', the binary form. If the '~' is the last byte received,
      // the run below reports incomplete.
      if (*q == '~' && q + 1 < c.end && q[1] == '{') {
        ++q;
        if (St st = literal(c, q, ignored); st != St::ok) return st;
        break;
      }
      const char* r = q;
      while (r < c.end && *r != ' ' && *r != '(' && *r != ')' && *r != '"' && *r != '{' && is(kTextChar, *r)) ++r;
      if (r == c.end) return c.incomplete(1);
      // An empty run means that the value would start with a byte that cannot begin one, such as a
      // closing parenthesis or a line end.
      if (r == q) return c.mismatch(q, "expected a value");
      q = r;
      break;
    }
  }
  out = std::string_view(p, static_cast<std::size_t>(q - p));
  p = q;
  return St::ok;
}

}  // namespace detail

// ---- public wrappers ----
using detail::Ctx;
using detail::run;
using detail::St;

Outcome<std::uint32_t> parse_number(Bytes in) { return run<std::uint32_t>(in, detail::number); }
Outcome<std::uint64_t> parse_number_64(Bytes in) { return run<std::uint64_t>(in, detail::number64); }
Outcome<Bytes> parse_quoted(Bytes in) { return run<Bytes>(in, detail::quoted); }
Outcome<Bytes> parse_literal(Bytes in) { return run<Bytes>(in, detail::literal); }
Outcome<Bytes> parse_string(Bytes in) { return run<Bytes>(in, detail::string); }
Outcome<std::optional<Bytes>> parse_nstring(Bytes in) { return run<std::optional<Bytes>>(in, detail::nstring); }
Outcome<Text> parse_atom(Bytes in) { return run<Text>(in, detail::atom); }
Outcome<Bytes> parse_astring(Bytes in) { return run<Bytes>(in, detail::astring); }
Outcome<std::vector<Text>> parse_flag_list(Bytes in) { return run<std::vector<Text>>(in, detail::flag_list); }
Outcome<std::vector<UidSetItem>> parse_uid_set(Bytes in) { return run<std::vector<UidSetItem>>(in, detail::uid_set); }
// The second half of the pair is empty when the value was sent as NIL.
Outcome<std::pair<Text, std::optional<Text>>> parse_id_parameter(Bytes in) {
  return run<std::pair<Text, std::optional<Text>>>(in, detail::id_parameter);
}
Outcome<Text> parse_entry_name(Bytes in) { return run<Text>(in, detail::entry_name); }

}  // namespace brimlet::imap_parser
