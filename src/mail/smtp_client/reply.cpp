/*
 * Cuts the server's byte stream into complete SMTP replies, however the bytes were split on
 * arrival. ReplyReader keeps them in one buffer and moves its read position only once a whole
 * reply has been parsed, so callers append and ask again until one comes out. An error leaves the
 * position where it was, and asking again meets the same bytes.
 */
#include "mail/smtp_client/reply.h"

#include <fmt/core.h>

namespace brimlet::mail::smtp_client {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "X.Y.Z" at the start of `text` whose class digit matches the reply's, followed by a blank or the end.
std::optional<std::string> enhanced_code(std::string_view text, std::uint16_t code) {
  // For 535 this is '5', so a text starting "4.7.0" under that code is not taken as an enhanced
  // code.
  const char klass = static_cast<char>('0' + code / 100);
  if (text.size() < 5 || text[0] != klass || text[1] != '.') return std::nullopt;
  std::size_t i = 2;
  // Takes one to `max` digits and moves i past them. In "5.7.1234" the last group stops after
  // three, and the leftover 4 then fails the blank-or-end test.
  auto digits = [&](std::size_t max) {
    std::size_t start = i;
    while (i < text.size() && is_digit(text[i]) && i - start < max) ++i;
    return i > start;
  };
  if (!digits(3) || i >= text.size() || text[i] != '.') return std::nullopt;
  ++i;
  if (!digits(3)) return std::nullopt;
  if (i < text.size() && text[i] != ' ') return std::nullopt;
  return std::string(text.substr(0, i));
}

}  // namespace

std::string Reply::text() const {
  std::string out;
  for (const auto& line : lines) {
    if (!out.empty()) out += ' ';
    out += line;
  }
  return out;
}

std::expected<std::optional<Reply>, std::string> ReplyReader::next() {
  Reply reply;
  // A local position: when a multi-line reply is still incomplete, the next call parses it again
  // from its first line.
  std::size_t pos = consumed_;
  while (true) {
    auto end = buffer_.find('\n', pos);
    if (end == std::string::npos) {
      // Checked on the unfinished line too, or a server that sends no line feed could grow the
      // buffer without end.
      if (buffer_.size() - pos > kMaxLine) return std::unexpected(std::string("reply line too long"));
      return std::optional<Reply>{};
    }
    std::string_view line(buffer_.data() + pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) return std::unexpected(std::string("reply line too long"));
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) || line[0] < '2' ||
        line[0] > '5')
      return std::unexpected(fmt::format("invalid reply line {:?}", std::string(line.substr(0, 80))));
    const auto code = static_cast<std::uint16_t>((line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0'));
    if (!reply.lines.empty() && code != reply.code)
      return std::unexpected(fmt::format("reply code changed from {} to {} inside a reply", reply.code, code));
    const bool more = line.size() > 3 && line[3] == '-';
    if (line.size() > 3 && line[3] != '-' && line[3] != ' ')
      return std::unexpected(fmt::format("invalid reply line {:?}", std::string(line.substr(0, 80))));
    reply.code = code;
    // A bare "250" and a "250 " with nothing behind it both count as a line with empty text.
    reply.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view{});
    if (reply.lines.size() > kMaxLines) return std::unexpected(std::string("reply has too many lines"));
    pos = end + 1;
    if (!more) break;
  }
  consumed_ = pos;
  // The buffer is emptied only when fully read; bytes of a following reply stay for the next call.
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  reply.enhanced = enhanced_code(reply.lines.front(), reply.code);
  return std::optional<Reply>(std::move(reply));
}

}  // namespace brimlet::mail::smtp_client
