#include "mail/thread_subject.h"

#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <memory>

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
