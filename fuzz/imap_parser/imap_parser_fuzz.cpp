// Fuzz target of the IMAP response parser. Besides running without a crash, leak or sanitizer report it checks:
// - framing is independent of how the bytes arrive: fed byte by byte, every response stays "incomplete" until
//   its last byte and then gives exactly the outcome of a one-shot parse;
// - a complete response parses the same on its own bytes;
// - modified UTF-7 decoding never fails and undoes encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "imap_parser/parser.h"

namespace {

using namespace brimlet::imap_parser;

[[noreturn]] void violated(const char* what, const std::string& a = {}, const std::string& b = {}) {
  std::fprintf(stderr, "property violated: %s\n  %s\n  %s\n", what, a.c_str(), b.c_str());
  std::abort();
}

std::string describe(const ParsedResponse& r) {
  switch (r.kind) {
    case OutcomeKind::complete: return "complete " + std::to_string(r.consumed) + " " + to_string(r.response);
    case OutcomeKind::incomplete: return "incomplete " + (r.needed ? std::to_string(*r.needed) : std::string("?"));
    case OutcomeKind::mismatch:
    case OutcomeKind::fatal:
      return (r.kind == OutcomeKind::fatal ? "fatal " : "mismatch ") + std::to_string(r.failure.position) + " " +
             std::string(r.failure.reason) + " " + r.failure.message();
  }
  return "?";
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    std::uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Small caps so that the fuzzer reaches them.
  Limits limits;
  limits.max_line = 2048;
  limits.max_literal = 4096;

  std::size_t start = 0;
  for (int responses = 0; start < input.size() && responses < 64; ++responses) {
    const std::string_view rest = input.substr(start);
    ResponseReader whole(limits);
    const ParsedResponse once = whole.read(rest);
    const std::string expected = describe(once);

    ResponseReader bytewise(limits);
    std::size_t k = 1;
    ParsedResponse step;
    for (; k <= rest.size(); ++k) {
      step = bytewise.read(rest.substr(0, k));
      if (step.kind != OutcomeKind::incomplete) break;
    }
    if (once.kind == OutcomeKind::incomplete) {
      if (step.kind != OutcomeKind::incomplete) violated("byte by byte decided where the whole input is incomplete");
      if (describe(step) != expected) violated("incomplete outcomes differ", describe(step), expected);
      break;
    }
    if (step.kind == OutcomeKind::incomplete) violated("byte by byte never decided");
    if (describe(step) != expected) violated("byte-by-byte and one-shot outcomes differ", describe(step), expected);
    if (once.kind != OutcomeKind::complete) break;
    if (once.consumed != k) violated("a complete response ended before its last byte");
    // The response's own bytes give the same result.
    if (const std::string alone = describe(parse_response(rest.substr(0, once.consumed), limits)); alone != expected) {
      violated("a response parses differently on its own bytes", alone, expected);
    }
    start += once.consumed;
  }

  // The productions on raw input: no crash, nothing but the four outcomes.
  (void)parse_body_structure(input);
  (void)parse_attribute(input);
  (void)parse_envelope(input);
  (void)parse_entry_name(input);
  (void)parse_uid_set(input);
  (void)parse_flag_list(input);
  (void)parse_id_parameter(input);

  // Decoding never fails; encoding valid text and decoding it gives the text back.
  (void)decode_utf7_imap(input);
  if (valid_utf8(input) && decode_utf7_imap(encode_utf7_imap(input)) != input) {
    violated("modified UTF-7 does not round-trip");
  }
  return 0;
}
