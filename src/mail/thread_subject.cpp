#include "mail/thread_subject.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <memory>
#include <string_view>

#include "ascii/ascii.h"

namespace brimlet::mail::thread_subject {
namespace {

const char* pattern_text(Pattern pattern) {
  switch (pattern) {
    case Pattern::bracket: return R"((\[[^\]\[]*\])|(^[^\[]*\])|(\[[^\]]*$))";
    case Pattern::relike_token: return R"(^[ \t]*[^ \t\r\n\x0c]+:)";
    case Pattern::whitespace: return R"([ \t\r\n]+|\u00A0)";
  }
  return "";
}

// Compiled once for the process; a pattern object is safe to share, a matcher is not, so each thread keeps its
// own matchers over the shared patterns.
const icu::RegexPattern& compiled(Pattern pattern) {
  static const std::array<std::unique_ptr<icu::RegexPattern>, 3> patterns = [] {
    std::array<std::unique_ptr<icu::RegexPattern>, 3> out;
    for (int i = 0; i < 3; ++i) {
      UErrorCode status = U_ZERO_ERROR;
      UParseError parse_error;
      out[static_cast<std::size_t>(i)].reset(icu::RegexPattern::compile(
          icu::UnicodeString::fromUTF8(pattern_text(static_cast<Pattern>(i))), 0, parse_error, status));
    }
    return out;
  }();
  return *patterns[static_cast<std::size_t>(pattern)];
}

icu::RegexMatcher& matcher(Pattern pattern) {
  thread_local std::array<std::unique_ptr<icu::RegexMatcher>, 3> matchers;
  auto& slot = matchers[static_cast<std::size_t>(pattern)];
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(compiled(pattern).matcher(status));
  }
  return *slot;
}

bool delete_leftmost(icu::UnicodeString& text, Pattern pattern) {
  auto& m = matcher(pattern);
  m.reset(text);
  UErrorCode status = U_ZERO_ERROR;
  if (!m.find(0, status) || U_FAILURE(status)) return false;
  int32_t start = m.start(status);
  int32_t end = m.end(status);
  if (U_FAILURE(status) || end <= start) return false;
  text.remove(start, end - start);
  return true;
}

bool is_word_end(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

bool valid_utf8(std::string_view text, bool& ascii) {
  ascii = true;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    ascii = false;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// Most subjects carry no bracket, and then the patterns need no engine: the bracket pattern cannot match, and the
// prefix and white-space patterns only name ASCII characters (and the no-break space), whose bytes never occur
// inside another character's UTF-8 form. Ill-formed text takes the engine's way, which replaces bad bytes.
std::optional<std::string> normalize_without_brackets(const std::string& subject) {
  if (subject.find_first_of("[]") != std::string::npos) return std::nullopt;
  bool ascii = false;
  if (!valid_utf8(subject, ascii)) return std::nullopt;
  std::string_view rest(subject);
  while (true) {  // leading blanks and the first word up to its last colon, as long as one precedes the colon
    std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    std::size_t end = start;
    std::size_t colon = std::string_view::npos;
    for (; end < rest.size() && !is_word_end(rest[end]); ++end)
      if (rest[end] == ':') colon = end;
    if (colon == std::string_view::npos || colon == start) break;
    rest.remove_prefix(colon + 1);
  }
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '\xC2' && i + 1 < rest.size() && rest[i + 1] == '\xA0') {
      ++i;
      continue;
    }
    out += ascii ? brimlet::ascii::to_lower(c) : c;
  }
  if (ascii) return out;
  auto u = icu::UnicodeString::fromUTF8(out);
  u.toLower(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool replace_one(std::string& text, Pattern pattern) {
  auto u = icu::UnicodeString::fromUTF8(text);
  if (!delete_leftmost(u, pattern)) return false;
  text.clear();
  u.toUTF8String(text);
  return true;
}

std::string normalize_thread_subject(const std::optional<std::string>& subject) {
  if (!subject || subject->empty()) return {};
  if (auto quick = normalize_without_brackets(*subject)) return std::move(*quick);
  auto u = icu::UnicodeString::fromUTF8(*subject);
  while (delete_leftmost(u, Pattern::bracket)) {
  }
  while (delete_leftmost(u, Pattern::relike_token)) {
  }
  {
    auto& m = matcher(Pattern::whitespace);
    m.reset(u);
    UErrorCode status = U_ZERO_ERROR;
    auto stripped = m.replaceAll(icu::UnicodeString(), status);
    if (U_SUCCESS(status)) u = stripped;
  }
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace brimlet::mail::thread_subject
