#pragma once
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "imap_parser/parser.h"

namespace brimlet::imap_parser::testing {

// One response in, its text form out; failures and incomplete input as readable markers.
inline std::string parse(std::string_view input) {
  ParsedResponse r = parse_response(input);
  switch (r.kind) {
    case OutcomeKind::complete: {
      std::string out = to_string(r.response);
      if (r.consumed != input.size()) out += " +" + std::to_string(input.size() - r.consumed);
      return out;
    }
    case OutcomeKind::incomplete:
      return "INCOMPLETE(" + (r.needed ? std::to_string(*r.needed) : std::string("?")) + ")";
    case OutcomeKind::mismatch:
      return "FAILED";
    case OutcomeKind::fatal:
      return "FATAL";
  }
  return "?";
}

// The same for one line: CRLF is appended.
inline std::string line(std::string_view text) { return parse(std::string(text) + "\r\n"); }

// A table of whole lines and the text forms they must give.
struct Case {
  const char* input;
  const char* expected;
};

inline void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) EXPECT_EQ(line(c->input), c->expected) << c->input;
}
#define CHECK_TABLE(table) ::brimlet::imap_parser::testing::check(std::begin(table), std::end(table))

template <typename T>
std::string kind(const Outcome<T>& o) {
  switch (o.kind) {
    case OutcomeKind::complete: return "complete";
    case OutcomeKind::incomplete: return "incomplete(" + (o.needed ? std::to_string(*o.needed) : std::string("?")) + ")";
    case OutcomeKind::mismatch: return "mismatch@" + std::to_string(o.position);
    case OutcomeKind::fatal: return "fatal@" + std::to_string(o.position);
  }
  return "?";
}

}  // namespace brimlet::imap_parser::testing
