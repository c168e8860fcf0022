// The parser's settings and its entry point.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "mime_parser/core/message.h"

namespace brimlet::mime_parser {

class MessageStream;

// A field parser starts just after the colon and leaves the stream after the field's last line.
using FieldParser = HeaderValue (*)(MessageStream&);

// Caps on what outside data can make the structure parser build (generous; real mail is far below them).
inline constexpr std::size_t kMaxParts = 10'000;
inline constexpr std::size_t kMaxNesting = 1'000;
inline constexpr std::size_t kMaxHeadersPerBlock = 10'000;
// message/rfc822 levels the parser opens along one path, in place and transfer-encoded together; a message below
// them is kept whole as an opaque attachment. Forwards of forwards stay far below it.
inline constexpr std::size_t kMaxMessageNesting = 16;
// Inputs from this size on give back the allocator's freed pages after the parse and when the message goes.
inline constexpr std::size_t kTrimAfterBytes = 1u << 20;
// How many levels of transfer-encoded message/rfc822 parts the callers let the parser open.
inline constexpr std::size_t kDefaultDepth = 3;

struct MessageParser {
  // Overrides of the built-in field parser per name; while empty every header gets its built-in parser.
  std::unordered_map<HeaderName, FieldParser, HeaderNameHash> field_parsers;
  // Used for names the table does not hold, while the table is not empty.
  FieldParser fallback_parser;

  MessageParser();
  static MessageParser default_() { return MessageParser(); }

  // Parses one raw message; none only when the input yields neither a header nor a part.
  // depth: how many levels of transfer-encoded message/rfc822 parts may still be parsed (callers pass 3).
  // headers_only: stop after the first header block.
  std::optional<Message> parse_(std::string_view raw, std::size_t depth = kDefaultDepth,
                                bool headers_only = false) const;
  std::optional<Message> parse(std::string_view raw) const { return parse_(raw, kDefaultDepth, false); }
  std::optional<Message> parse_headers(std::string_view raw) const { return parse_(raw, kDefaultDepth, true); }
};

// Header block and field parsers (each starts just after the colon).
bool parse_headers(MessageStream& s, const MessageParser& conf, std::vector<Header>& headers);
HeaderValue parse_raw(MessageStream& s);
HeaderValue parse_unstructured(MessageStream& s);
HeaderValue parse_address(MessageStream& s);
HeaderValue parse_date(MessageStream& s);
HeaderValue parse_id(MessageStream& s);
HeaderValue parse_comma_separared(MessageStream& s);
HeaderValue parse_received(MessageStream& s);
HeaderValue parse_content_type(MessageStream& s);

// Body decoders: (end offset or kFailure, body bytes). They fail only when a boundary is given and no delimiter
// of it follows; the stream is then put back at the body start. Damage inside the body (a stray "=" in
// quoted-printable, bytes outside the base64 alphabet, missing padding) is repaired the way readers expect and
// reported through `repaired`.
inline constexpr std::size_t kFailure = static_cast<std::size_t>(-1);
struct BodyResult {
  std::size_t end = kFailure;
  Text body;
  bool repaired = false;
};
BodyResult mime_part(MessageStream& s, std::string_view boundary);
// First delimiter of `boundary` at or after `from`: "--" + boundary at the start of a line (or of the input),
// followed by "-", a blank, a line break or the end of the input; npos when absent.
std::size_t find_delimiter(std::string_view data, std::size_t from, std::string_view boundary);
// Whether such a delimiter starts at i.
bool delimiter_at(std::string_view data, std::size_t i, std::string_view boundary);
BodyResult decode_quoted_printable_mime(MessageStream& s, std::string_view boundary);
BodyResult decode_base64_mime(MessageStream& s, std::string_view boundary);

}  // namespace brimlet::mime_parser
