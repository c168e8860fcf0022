#pragma once
// SMTP replies read from the bytes a server sends: one or more lines "NNN-text" ending with "NNN text" (RFC 5321
// section 4.2), with the enhanced status code of RFC 3463 when the text starts with one.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mail::smtp_client {

struct Reply {
  std::uint16_t code = 0;
  std::vector<std::string> lines;  // the text of each line, after the code and its separator
  std::optional<std::string> enhanced;  // "5.7.8", from the first line

  bool positive() const noexcept { return code >= 200 && code < 300; }
  bool intermediate() const noexcept { return code >= 300 && code < 400; }
  // The lines joined by blanks, as error texts show them.
  std::string text() const;
};

// Collects the server's bytes and cuts them into replies. A reply line longer than kMaxLine or a reply of more
// than kMaxLines lines is refused: a hostile server must not make the client hold unbounded text.
class ReplyReader {
 public:
  static constexpr std::size_t kMaxLine = 8192;
  static constexpr std::size_t kMaxLines = 256;

  void append(std::string_view bytes) { buffer_.append(bytes); }
  // A complete reply, nothing yet (more bytes needed), or the reason the bytes are not a reply.
  std::expected<std::optional<Reply>, std::string> next();
  // Bytes received and not yet part of a reply.
  std::size_t pending() const noexcept { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace brimlet::mail::smtp_client
