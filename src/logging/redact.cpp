// The redaction rules on PCRE2 (8-bit, UTF + UCP so that \b \s \S \w are Unicode-aware; invalid UTF-8
// in a message is tolerated and simply never matches a multi-byte class).
#define PCRE2_CODE_UNIT_WIDTH 8
#include "logging/redact.h"

#include <pcre2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace brimlet::logging {
namespace {

// A replacement, parsed once: literal text and "${N}" group references.
struct Piece {
  std::string literal;
  int group = -1;  // >= 0: the text of that capture group
};

struct Rule {
  const char* pattern;
  const char* replacement;
};

// The rules, applied in this order; the JWT rule sits after rule 3 with the other authorization schemes.
constexpr std::array kRules{
    // 1. raw key literal
    Rule{R"re((?i)\bx'[0-9a-f]{64}')re", R"re(x'<REDACTED>')re"},
    // 2. bearer credential, any case
    Rule{R"re((?i)bearer\s+\S+)re", R"re(Bearer <REDACTED>)re"},
    // 3. basic credential, capital B only
    Rule{R"re(Basic\s+[A-Za-z0-9+/=]+)re", R"re(Basic <REDACTED>)re"},
    // 3a. (mend) the backend's own authorization form "JWT <token>"; the token is the RFC 7235 token68 syntax, so
    // that Korean text after the word (e.g. "JWT 갱신 실패") is kept.
    Rule{R"re((?i)\bjwt\s+[A-Za-z0-9\-._~+/]+=*)re", R"re(JWT <REDACTED>)re"},
    // 4. password forms
    Rule{R"re((?i)password["']?\s*[:=]\s*["']?[^"'\s,;&}]+)re", R"re(password=<REDACTED>)re"},
    // 5. quoted refresh/access/id token in debug prints, also wrapped as Some(...)
    Rule{R"re((?i)(^|[\s,({\[])((?:refresh|access|id)_token)\s*[:=]\s*(?:Some\()?(?:"[^"]*"|'[^']*'))re",
         R"re(${1}${2}=<REDACTED>)re"},
    // 6. *token member of escaped JSON
    Rule{R"re((?i)\\"([\w\-]*token)\\"\s*:\s*\\"[^"\\]*\\")re", R"re(\"${1}\":\"<REDACTED>\")re"},
    // 7. *token member of JSON
    Rule{R"re((?i)"([\w\-]*token)"\s*:\s*"[^"]*")re", R"re("${1}":"<REDACTED>")re"},
    // 8. *secret* member of JSON
    Rule{R"re((?i)"([\w\-]*secret[\w\-]*)"\s*:\s*"[^"]*")re", R"re("${1}":"<REDACTED>")re"},
    // 9. set-cookie
    Rule{R"re((?i)set-cookie\s*[:=]\s*(?:"[^"]*"|[^\n]*))re", R"re(set-cookie=<REDACTED>)re"},
    // 10. URL query or fragment secrets
    Rule{R"re((?i)([?&#](?:[\w\-]*token|[\w\-]*secret|[\w\-]*signature|[\w\-]*credential|sig|code|password)=)[^&\s"'#]+)re",
         R"re(${1}<REDACTED>)re"},
};
constexpr const char* kEmailPattern = R"re([a-zA-Z0-9._%+\-]+@[a-zA-Z0-9.\-]+\.[a-zA-Z]{2,})re";

struct Compiled {
  pcre2_code* code = nullptr;
  std::vector<Piece> replacement;
};

struct Table {
  std::array<Compiled, kRules.size()> rules;
  pcre2_code* email = nullptr;
  std::uint32_t max_pairs = 1;
};

[[noreturn]] void die(const char* pattern, int error, PCRE2_SIZE offset) {
  PCRE2_UCHAR text[256];
  pcre2_get_error_message(error, text, sizeof text);
  std::fprintf(stderr, "redaction pattern does not compile at %zu: %s: %s\n", static_cast<size_t>(offset),
               reinterpret_cast<const char*>(text), pattern);
  std::abort();
}

pcre2_code* compile(const char* pattern, std::uint32_t& max_pairs) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (code == nullptr) die(pattern, error, offset);
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter when JIT is unavailable
  std::uint32_t groups = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &groups);
  if (groups + 1 > max_pairs) max_pairs = groups + 1;
  return code;
}

std::vector<Piece> parse_replacement(std::string_view text) {
  std::vector<Piece> pieces;
  std::string literal;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      std::size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        int group = 0;
        bool digits = true;
        for (std::size_t j = i + 2; j < close; ++j) {
          if (text[j] < '0' || text[j] > '9') digits = false;
          else group = group * 10 + (text[j] - '0');
        }
        if (digits) {
          if (!literal.empty()) pieces.push_back({std::move(literal), -1});
          literal.clear();
          pieces.push_back({{}, group});
          i = close + 1;
          continue;
        }
      }
    }
    literal.push_back(text[i]);
    ++i;
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), -1});
  return pieces;
}

// Built on first use, then read-only; never freed (records may be written until the very end of the process).
const Table& table() {
  static const Table* built = [] {
    auto* t = new Table;
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      t->rules[i].code = compile(kRules[i].pattern, t->max_pairs);
      t->rules[i].replacement = parse_replacement(kRules[i].replacement);
    }
    t->email = compile(kEmailPattern, t->max_pairs);
    return t;
  }();
  return *built;
}

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

pcre2_match_data* thread_match_data() {
  thread_local std::unique_ptr<pcre2_match_data, MatchDataDeleter> data{
      pcre2_match_data_create(table().max_pairs, nullptr)};
  return data.get();
}

std::size_t utf8_length_at(std::string_view text, std::size_t at) {
  auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  if (at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// Replaces every non-overlapping match of `code` in `subject`, left to right. Returns false (and leaves `out`
// alone) when there is none; the first match attempt is the quick test.
template <typename Expand>
bool replace_all(const pcre2_code* code, std::string_view subject, std::string& out, Expand&& expand) {
  pcre2_match_data* data = thread_match_data();
  const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
  std::size_t start = 0;
  std::size_t copied = 0;
  bool any = false;
  while (start <= subject.size()) {
    int rc = pcre2_match(code, bytes, subject.size(), start, 0, data, nullptr);
    if (rc < 0) break;  // no (further) match; a matching error also ends the scan
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    if (!any) {
      any = true;
      out.clear();
      out.reserve(subject.size() + 32);
    }
    out.append(subject, copied, ovector[0] - copied);
    expand(out, subject, ovector, static_cast<std::uint32_t>(rc));
    copied = ovector[1];
    if (ovector[1] == ovector[0]) {
      if (ovector[1] >= subject.size()) break;
      start = ovector[1] + utf8_length_at(subject, ovector[1]);
    } else {
      start = ovector[1];
    }
  }
  if (!any) return false;
  out.append(subject, copied);
  return true;
}

bool apply_rule(const Compiled& rule, std::string_view subject, std::string& out) {
  return replace_all(rule.code, subject, out,
                     [&](std::string& to, std::string_view text, const PCRE2_SIZE* ovector, std::uint32_t pairs) {
                       for (const Piece& piece : rule.replacement) {
                         if (piece.group < 0) {
                           to += piece.literal;
                         } else if (static_cast<std::uint32_t>(piece.group) < pairs) {
                           PCRE2_SIZE begin = ovector[2 * piece.group];
                           PCRE2_SIZE end = ovector[2 * piece.group + 1];
                           if (begin != PCRE2_UNSET) to.append(text, begin, end - begin);
                         }
                       }
                     });
}

bool apply_email(std::string_view subject, std::string& out) {
  return replace_all(table().email, subject, out,
                     [](std::string& to, std::string_view text, const PCRE2_SIZE* ovector, std::uint32_t) {
                       to += mask_email(text.substr(ovector[0], ovector[1] - ovector[0]));
                     });
}

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Byte offset of the character number `n` (0-based), or text.size().
std::size_t offset_of_char(std::string_view text, std::size_t n) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return i;
      ++count;
    }
  }
  return text.size();
}

}  // namespace

std::string mask_email(std::string_view text) {
  std::size_t at = text.find('@');
  if (at == std::string_view::npos) return std::string(text);
  std::string_view local = text.substr(0, at);
  std::string out;
  out.reserve(text.size() - local.size() + 8);
  if (local.empty()) out += '_';
  else out.append(local.substr(0, utf8_length_at(local, 0)));
  out += "***";
  out.append(text.substr(at));
  return out;
}

std::string mask_user_name(std::string_view name) {
  if (name.find('@') != std::string_view::npos) return mask_email(name);
  std::string out(name.empty() ? std::string_view("_") : name.substr(0, utf8_length_at(name, 0)));
  out += "***";
  return out;
}

namespace redact {

bool redact_to(std::string_view text, std::string& out) {
  const Table& rules = table();
  // Two buffers alternate as the current text; `current` views the input until the first rule matches.
  std::string buffers[2];
  int next = 0;
  std::string_view current = text;
  bool changed = false;
  for (const Compiled& rule : rules.rules) {
    if (apply_rule(rule, current, buffers[next])) {
      current = buffers[next];
      next ^= 1;
      changed = true;
    }
  }
  if (apply_email(current, buffers[next])) {
    current = buffers[next];
    next ^= 1;
    changed = true;
  }
  if (!changed) return false;
  out = std::move(buffers[next ^ 1]);
  return true;
}

std::string redact(std::string text) {
  std::string out;
  if (!redact_to(text, out)) return text;
  return out;
}

std::string keys_only(std::string_view query) {
  std::string out = "[";
  bool first = true;
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    if (!piece.empty()) {
      if (!first) out += ',';
      first = false;
      out.append(piece.substr(0, piece.find('=')));
    }
    pos = amp + 1;
  }
  out += ']';
  return out;
}

std::string redact_url(std::string_view url) {
  constexpr std::size_t kMaxChars = 300;
  std::string_view base = url;
  std::string_view fragment;
  bool has_fragment = false;
  if (std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    base = url.substr(0, hash);
    fragment = url.substr(hash + 1);
    has_fragment = true;
  }
  std::string out;
  if (std::size_t question = base.find('?'); question != std::string_view::npos) {
    out.append(base.substr(0, question + 1));
    out += keys_only(base.substr(question + 1));
  } else {
    out.append(base);
  }
  if (has_fragment) {
    out += '#';
    out += keys_only(fragment);
  }
  if (count_chars(out) > kMaxChars) {
    out.resize(offset_of_char(out, kMaxChars));
    out += "\u2026(truncated)";
  }
  return out;
}

}  // namespace redact
}  // namespace brimlet::logging
