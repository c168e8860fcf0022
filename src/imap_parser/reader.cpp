// Framing: finds where a response ends (its CRLF outside any literal), enforces the size caps, and runs the grammar
// once over the complete response.
#include <cstring>

#include "imap_parser/grammar.h"

namespace brimlet::imap_parser {
namespace {

constexpr const char* kLineTooLong = "response line longer than the limit";
constexpr const char* kLiteralTooLarge = "literal larger than the limit";

ParsedResponse fail(OutcomeKind kind, Bytes input, std::size_t position, std::string_view reason) {
  ParsedResponse r;
  r.kind = kind;
  r.failure.position = position;
  r.failure.reason = reason;
  r.failure.excerpt = excerpt(input, position);
  return r;
}

ParsedResponse parse_frame(Bytes frame) {
  ParsedResponse r;
  detail::Ctx c;
  c.begin = frame.data();
  c.end = frame.data() + frame.size();
  c.store = &r.store;
  const char* p = c.begin;
  detail::St st = detail::response(c, p, r.response);
  if (st == detail::St::ok && p != c.end) {
    // The grammar ended the response before the line end the framing found: a literal was announced where the
    // grammar has none.
    st = c.mismatch(p, "literal announced where the response has none");
  }
  switch (st) {
    case detail::St::ok:
      r.kind = OutcomeKind::complete;
      r.consumed = frame.size();
      return r;
    case detail::St::incomplete:
      // The frame is complete, so more bytes cannot help.
      return fail(OutcomeKind::mismatch, frame, frame.size(), "response ends early");
    case detail::St::mismatch:
    case detail::St::fatal: {
      const auto pos = c.fail_at ? static_cast<std::size_t>(c.fail_at - c.begin) : 0;
      return fail(st == detail::St::fatal ? OutcomeKind::fatal : OutcomeKind::mismatch, frame, pos,
                  c.reason ? c.reason : "cannot parse response");
    }
  }
  return r;
}

}  // namespace

void ResponseReader::reset() {
  scan_ = 0;
  segment_ = 0;
  line_bytes_ = 0;
  literal_end_ = 0;
}

ParsedResponse ResponseReader::read(Bytes buf) {
  const char* b = buf.data();
  const std::size_t n = buf.size();
  for (;;) {
    if (literal_end_ != 0) {
      if (n < literal_end_) {
        ParsedResponse r;
        r.kind = OutcomeKind::incomplete;
        r.needed = literal_end_ - n;
        return r;
      }
      scan_ = literal_end_;
      segment_ = literal_end_;
      literal_end_ = 0;
    }
    const void* found = scan_ < n ? std::memchr(b + scan_, '\n', n - scan_) : nullptr;
    const std::size_t stop = found ? static_cast<std::size_t>(static_cast<const char*>(found) - b) + 1 : n;
    if (line_bytes_ + (stop - scan_) > limits_.max_line) {
      const std::size_t position = scan_ + (limits_.max_line - line_bytes_);
      reset();
      // The excerpt shows only the bytes the decision was made on, however many more were buffered.
      return fail(OutcomeKind::fatal, buf.substr(0, position + 1), position, kLineTooLong);
    }
    line_bytes_ += stop - scan_;
    scan_ = stop;
    if (!found) {
      ParsedResponse r;
      r.kind = OutcomeKind::incomplete;
      return r;
    }
    // A line that ends in "{<digits>}" CRLF announces a literal of that many bytes.
    const std::size_t lf = stop - 1;
    std::size_t k = lf;
    bool is_literal = false;
    std::size_t count = 0;
    bool too_large = false;
    if (k >= segment_ + 3 && b[k - 1] == '\r' && b[k - 2] == '}') {
      std::size_t d = k - 2;
      while (d > segment_ && b[d - 1] >= '0' && b[d - 1] <= '9') --d;
      if (d < k - 2 && d > segment_ && b[d - 1] == '{') {
        is_literal = true;
        for (std::size_t i = d; i < k - 2; ++i) {
          count = count * 10 + static_cast<std::size_t>(b[i] - '0');
          if (count > limits_.max_literal) {
            too_large = true;
            break;
          }
        }
        if (too_large) {
          reset();
          return fail(OutcomeKind::fatal, buf.substr(0, stop), d - 1, kLiteralTooLarge);
        }
      }
    }
    if (is_literal) {
      literal_end_ = stop + count;
      if (literal_end_ == stop) {
        // An empty literal: scanning goes on right after its announcement.
        literal_end_ = 0;
        segment_ = stop;
      }
      continue;
    }
    ParsedResponse r = parse_frame(Bytes(b, stop));
    reset();
    return r;
  }
}

ParsedResponse parse_response(Bytes input, const Limits& limits) {
  ResponseReader reader(limits);
  return reader.read(input);
}

std::string Failure::message() const {
  std::string m(reason);
  m += " at byte ";
  m += std::to_string(position);
  m += " during parsing of ";
  m += excerpt;
  return m;
}

}  // namespace brimlet::imap_parser
