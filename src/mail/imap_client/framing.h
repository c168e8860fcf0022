#pragma once
// Splitting the server's byte stream into whole responses, without I/O: a response ends at a CRLF that is not
// inside a literal; a line ending in "{n}" (or "{n+}") announces n literal bytes that follow the CRLF. The scan
// resumes where it stopped, so bytes that arrive in pieces cost linear time. Caps guard memory before it grows.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brimlet::mail::imap_client {

class ResponseFramer {
 public:
  static constexpr std::size_t kMaxLiteral = std::size_t{64} << 20;  // one body is at most 64 MiB
  static constexpr std::size_t kMaxLine = std::size_t{1} << 20;      // text outside literals
  // One response whole: a server may announce many literals in one answer, and each under the literal cap still
  // adds up (thirty bodies of 60 MB in one FETCH). One message's body and its lines fit.
  static constexpr std::size_t kMaxFrame = kMaxLiteral + kMaxLine;

  // The length (CRLF included) of the complete response at the start of `pending`, 0 while incomplete, or an
  // error text (the stream cannot be framed any further). After a complete response, the caller drops that many
  // bytes and calls again with the rest; between calls for one response, `pending` may only grow at its end.
  // A literal whose end would take the response past `max_frame` bytes fails before any of it is awaited, so the
  // caller never reserves room for it ("response too large").
  std::expected<std::size_t, std::string> next(std::string_view pending, std::size_t max_frame = kMaxFrame);

  // After next() answered 0 while a literal is outstanding: how many bytes `pending` must hold before the frame
  // can complete (at least that much; the frame may go on after the literal). 0 when no literal is outstanding.
  std::size_t awaiting() const { return awaiting_; }

 private:
  std::size_t scan_ = 0;          // where scanning for CRLF continues
  std::size_t line_start_ = 0;    // start of the current line segment (after the last literal)
  std::size_t line_bytes_ = 0;    // bytes outside literals so far
  std::size_t awaiting_ = 0;      // end of the outstanding literal, if any
};

// The greeting as read: up to `kGreetingMax` bytes, cut after the first CRLF. Returns how many bytes of `bytes`
// belong to the greeting, or 0 when more are needed (no CRLF yet and under the cap).
inline constexpr std::size_t kGreetingMax = 4096;
std::size_t greeting_length(std::string_view bytes);

}  // namespace brimlet::mail::imap_client
