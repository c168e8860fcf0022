#pragma once
// The IMAP response parser: every byte an IMAP server sends becomes a typed Response (types.h).
//
// Two layers:
// - ResponseReader frames the byte stream: it scans for line ends, skips the literals a line announces, enforces the
//   size caps before the caller grows its buffer, and runs the grammar once per complete response. Calls with a
//   growing buffer continue the scan where the previous call stopped, so a response costs linear time however its
//   bytes arrive. parse_response is the same for a single call on bytes that begin a response.
// - The productions of the grammar (tokens, FETCH items, body structures) are exposed for tests and tools; each
//   takes the bytes where it is to match and reports one of four outcomes.
//
// Nothing here keeps state between calls except a ResponseReader's scan position, and nothing is thread-local.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap_parser/types.h"

namespace brimlet::imap_parser {

enum class OutcomeKind : std::uint8_t {
  complete,    // the construct was recognised
  incomplete,  // the input ended before a decision; more bytes may complete it (needed: how many, when known)
  mismatch,    // the construct is not there (at position, for reason)
  fatal,       // stop: a cap or the nesting limit was exceeded (at position, for reason)
};

// The outcome of one production on its input.
template <typename T>
struct Outcome {
  OutcomeKind kind = OutcomeKind::mismatch;
  T value{};                           // complete
  std::size_t consumed = 0;            // complete: bytes taken; the rest of the input starts there
  std::optional<std::size_t> needed;   // incomplete: further bytes needed, when known
  std::size_t position = 0;            // mismatch, fatal: offset of the failure in the input
  std::string_view reason;             // mismatch, fatal
  TextStore store;                     // owned text the value refers to
};

// Size caps of the framing; both are refused as fatal as soon as they are exceeded, before any allocation.
struct Limits {
  std::size_t max_literal = std::size_t{64} << 20;  // bytes of one literal
  std::size_t max_line = std::size_t{1} << 20;      // bytes of one response outside its literals
};

// Nesting of body structures, body extension lists and skipped values, counted together.
inline constexpr int kMaxNesting = 64;

// Why a response could not be parsed. message() is the text the IMAP client reports: the reason, the position and
// an excerpt of at most about 256 bytes around it, as plain text (lossy UTF-8, control bytes escaped, cut at token
// boundaries) so that the log redaction sees whole addresses and tokens.
struct Failure {
  std::size_t position = 0;
  std::string_view reason;
  std::string excerpt;
  std::string message() const;
};

struct ParsedResponse {
  OutcomeKind kind = OutcomeKind::incomplete;
  Response response;                   // complete
  TextStore store;                     // owned text that response refers to
  std::size_t consumed = 0;            // complete: bytes of the response, CRLF included
  std::optional<std::size_t> needed;   // incomplete
  Failure failure;                     // mismatch, fatal
  bool failed() const { return kind == OutcomeKind::mismatch || kind == OutcomeKind::fatal; }
};

// Frames and parses the response at the start of `input` in one call.
ParsedResponse parse_response(Bytes input, const Limits& limits = {});

// Incremental framing over a caller-owned buffer that holds the bytes received since the start of the current
// response. Each call must pass the same bytes as the previous call plus any that arrived since; after a complete
// or failed outcome the next call starts a new response (the caller drops the `consumed` bytes it handled).
class ResponseReader {
 public:
  explicit ResponseReader(const Limits& limits = {}) : limits_(limits) {}
  ParsedResponse read(Bytes buffered);
  void reset();

 private:
  Limits limits_;
  std::size_t scan_ = 0;        // where scanning continues
  std::size_t segment_ = 0;     // start of the bytes after the last literal (where an announcement may begin)
  std::size_t line_bytes_ = 0;  // bytes outside literals before scan_
  std::size_t literal_end_ = 0; // end of the literal being skipped (0: none)
};

// ---- Productions ----------------------------------------------------------------------------------------------
Outcome<std::uint32_t> parse_number(Bytes input);
Outcome<std::uint64_t> parse_number_64(Bytes input);
Outcome<Bytes> parse_quoted(Bytes input);
Outcome<Bytes> parse_literal(Bytes input);
Outcome<Bytes> parse_string(Bytes input);
Outcome<std::optional<Bytes>> parse_nstring(Bytes input);
Outcome<Text> parse_atom(Bytes input);
Outcome<Bytes> parse_astring(Bytes input);
Outcome<std::vector<Text>> parse_flag_list(Bytes input);
Outcome<std::vector<UidSetItem>> parse_uid_set(Bytes input);
Outcome<std::pair<Text, std::optional<Text>>> parse_id_parameter(Bytes input);
Outcome<Text> parse_entry_name(Bytes input);
Outcome<AttributeValue> parse_attribute(Bytes input);
Outcome<BodyStructure> parse_body_structure(Bytes input);
Outcome<Envelope> parse_envelope(Bytes input);

// ---- Modified UTF-7 mailbox names (RFC 3501 5.1.3) --------------------------------------------------------------
// Never fails: a shifted run that does not decode is kept as it was sent, so distinct names stay distinct.
std::string decode_utf7_imap(std::string_view name);
// Printable ASCII stays, "&" becomes "&-", everything else goes into shifted runs. Invalid UTF-8 input bytes are
// encoded as U+FFFD.
std::string encode_utf7_imap(std::string_view text);

// ---- Diagnostics ------------------------------------------------------------------------------------------------
// A compact, stable text form of a parsed value, for tests, fuzzing and debugging.
std::string to_string(const Response& response);
std::string to_string(const AttributeValue& value);
std::string to_string(const BodyStructure& body);
std::string to_string(const Envelope& envelope);

// At most about `max` bytes of `input` around `position` as plain text (see Failure).
std::string excerpt(Bytes input, std::size_t position, std::size_t max = 256);

}  // namespace brimlet::imap_parser
