#pragma once
// Internal: the recursive-descent grammar shared by the parser's source files. Every production has the shape
//   St name(Ctx& c, const char*& p, T& out)
// and on St::ok has advanced p past its construct; on any other outcome p is left where it was and the details
// (bytes needed, failure position and reason) are in the Ctx.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ascii/ascii.h"
#include "imap_parser/parser.h"
#include "imap_parser/types.h"

namespace brimlet::imap_parser::detail {

enum class St : std::uint8_t { ok, incomplete, mismatch, fatal };

struct Ctx {
  const char* begin = nullptr;
  const char* end = nullptr;
  TextStore* store = nullptr;
  int depth = 0;  // open body structures, extension lists and skipped lists; explicit, never thread-local
  std::optional<std::size_t> needed;
  const char* fail_at = nullptr;
  const char* reason = nullptr;

  St incomplete(std::optional<std::size_t> n) {
    needed = n;
    return St::incomplete;
  }
  St mismatch(const char* at, const char* why) {
    fail_at = at;
    reason = why;
    return St::mismatch;
  }
  St fatal(const char* at, const char* why) {
    fail_at = at;
    reason = why;
    return St::fatal;
  }
};

// Raises the nesting count for the life of the guard; check `ok` first.
class DepthGuard {
 public:
  explicit DepthGuard(Ctx& c) : c_(c), ok_(c.depth < kMaxNesting) {
    if (ok_) ++c_.depth;
  }
  ~DepthGuard() {
    if (ok_) --c_.depth;
  }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool ok() const { return ok_; }

 private:
  Ctx& c_;
  bool ok_;
};

// ---- character classes ----
extern const std::uint8_t kClass[256];
inline constexpr std::uint8_t kAtomChar = 1;     // ATOM-CHAR
inline constexpr std::uint8_t kAstringChar = 2;  // ATOM-CHAR or "]"
inline constexpr std::uint8_t kQuotedChar = 4;   // inside quotes: any byte but NUL, CR, LF, '"', '\'
inline constexpr std::uint8_t kTextChar = 8;     // resp-text: any byte but NUL, CR, LF
inline constexpr std::uint8_t kDigit = 16;

inline bool is(std::uint8_t cls, char ch) { return (kClass[static_cast<unsigned char>(ch)] & cls) != 0; }
inline char lower(char ch) { return ascii::to_lower(ch); }
inline bool equal_fold(std::string_view a, std::string_view b) { return ascii::ieq(a, b); }

// The rest of a list whose elements each stand behind one `sep`, appended to `out` as `read` (position, element)
// reads them. A separator that no element follows is left for the caller; input that ends before anything else
// does is incomplete, since the list may go on.
template <typename T, typename Read>
St more_elements(Ctx& c, const char*& q, char sep, std::vector<T>& out, Read&& read) {
  for (;;) {
    if (q == c.end) return c.incomplete(1);
    if (*q != sep) return St::ok;
    const char* r = q + 1;
    T element{};
    const St st = read(r, element);
    if (st == St::mismatch) return St::ok;
    if (st != St::ok) return st;
    out.push_back(std::move(element));
    q = r;
  }
}

bool valid_utf8(std::string_view s);
// s itself when valid, otherwise a copy with every invalid sequence replaced by U+FFFD, kept in the store.
Text lenient_utf8(Ctx& c, std::string_view s);

// ---- core tokens ----
// Case-insensitive keyword (`kw` lower case in the grammar's spelling is not required; both sides fold).
St keyword(Ctx& c, const char*& p, std::string_view kw);
// A keyword that must stand as a whole word: the byte after it may not be an ATOM-CHAR.
St word(Ctx& c, const char*& p, std::string_view kw);
St byte(Ctx& c, const char*& p, char b);
St sp(Ctx& c, const char*& p);
St crlf(Ctx& c, const char*& p);
St blanks(Ctx& c, const char*& p);  // one or more SP or TAB
// ")" after any number of spaces: servers put a space before the closing parenthesis of lists.
St close_paren(Ctx& c, const char*& p);
// A size or line count; the negative numbers some servers send for an unknown size read as 0.
St count(Ctx& c, const char*& p, std::uint32_t& out);
St nil(Ctx& c, const char*& p);
St number(Ctx& c, const char*& p, std::uint32_t& out);
St number64(Ctx& c, const char*& p, std::uint64_t& out);
St quoted(Ctx& c, const char*& p, Bytes& out);
St literal(Ctx& c, const char*& p, Bytes& out);
St string(Ctx& c, const char*& p, Bytes& out);
St string_utf8(Ctx& c, const char*& p, Text& out);
St quoted_utf8(Ctx& c, const char*& p, Text& out);
St nstring(Ctx& c, const char*& p, std::optional<Bytes>& out);
St nstring_utf8(Ctx& c, const char*& p, std::optional<Text>& out);
St atom(Ctx& c, const char*& p, Text& out);
St astring(Ctx& c, const char*& p, Bytes& out);
St astring_utf8(Ctx& c, const char*& p, Text& out);
St flag(Ctx& c, const char*& p, Text& out);
St flag_perm(Ctx& c, const char*& p, Text& out);
St flag_list(Ctx& c, const char*& p, std::vector<Text>& out);
St uid_set(Ctx& c, const char*& p, std::vector<UidSetItem>& out);
St id_parameter(Ctx& c, const char*& p, std::pair<Text, std::optional<Text>>& out);
St entry_name(Ctx& c, const char*& p, Text& out);
St mailbox(Ctx& c, const char*& p, Text& out);  // astring as UTF-8, "INBOX" canonical
// Skips one value of any shape (number, atom, string, literal, literal8, parenthesised list) and gives its bytes.
St skip_value(Ctx& c, const char*& p, Bytes& out);

// ---- FETCH items, envelopes, body structures ----
St envelope(Ctx& c, const char*& p, Envelope& out);
St attribute(Ctx& c, const char*& p, AttributeValue& out);
St body(Ctx& c, const char*& p, BodyStructure& out);
St gmail_labels(Ctx& c, const char*& p, std::vector<Text>& out);  // "(" label list ")"

// ---- responses ----
// Parses one complete response frame (its last bytes are CRLF); on ok, p is at the end of the frame.
St response(Ctx& c, const char*& p, Response& out);

// Runs a production over a whole input and fills an Outcome.
template <typename T, typename F>
Outcome<T> run(Bytes input, F&& production) {
  Outcome<T> o;
  Ctx c;
  c.begin = input.data();
  c.end = input.data() + input.size();
  c.store = &o.store;
  const char* p = c.begin;
  const St st = production(c, p, o.value);
  switch (st) {
    case St::ok:
      o.kind = OutcomeKind::complete;
      o.consumed = static_cast<std::size_t>(p - c.begin);
      break;
    case St::incomplete:
      o.kind = OutcomeKind::incomplete;
      o.needed = c.needed;
      break;
    case St::mismatch:
    case St::fatal:
      o.kind = OutcomeKind::mismatch;
      if (st == St::fatal) o.kind = OutcomeKind::fatal;
      o.position = c.fail_at ? static_cast<std::size_t>(c.fail_at - c.begin) : 0;
      o.reason = c.reason ? c.reason : "";
      break;
  }
  return o;
}

}  // namespace brimlet::imap_parser::detail
