#pragma once
// The one writer of header lines for outgoing mail. Lines are folded at 78 characters where the value allows it;
// any value that cannot go as plain printable ASCII (non-ASCII text, control characters, CR or LF, a leading or
// trailing blank, a word too long for one line, something that looks like an encoded word) is written as RFC
// 2047 "B" words over whole UTF-8 characters, so input never reaches the wire as raw line breaks.
#include <string>
#include <string_view>
#include <vector>

#include "mail/compose/address.h"

namespace brimlet::mail::compose {

inline constexpr std::size_t kFoldWidth = 78;

class HeaderWriter {
 public:
  explicit HeaderWriter(std::string& out) : out_(out) {}

  // A value written as it is (the caller guarantees one line of printable ASCII).
  void raw(std::string_view name, std::string_view value);
  // Free text (Subject).
  void text(std::string_view name, std::string_view value);
  // Mailboxes separated by commas, folded between tokens.
  void mailboxes(std::string_view name, const std::vector<Mailbox>& list);

 private:
  void begin(std::string_view name);
  void token(std::string_view token);
  void end();

  std::string& out_;
  std::size_t column_ = 0;
  bool first_token_ = true;
};

// The text as RFC 2047 "B" words (UTF-8), each covering at most `max_bytes` bytes cut at character boundaries.
std::vector<std::string> encoded_words(std::string_view text, std::size_t max_bytes);

// Whether every byte is printable ASCII (0x20 to 0x7E).
bool printable_ascii(std::string_view text) noexcept;

}  // namespace brimlet::mail::compose
