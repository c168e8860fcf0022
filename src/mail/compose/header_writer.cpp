#include "mail/compose/header_writer.h"

#include "mail/smtp_client/protocol.h"

namespace brimlet::mail::compose {
namespace {

// 42 bytes make 56 base64 characters, a word of 68: it fits after the longest name written with it ("Subject: ",
// "Reply-To: ") and on a continuation line, within 78.
constexpr std::size_t kWordBytes = 42;

bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Plain words fit when the text is printable ASCII without blanks at its ends, carries nothing a reader would
// decode as an encoded word, and no word is longer than a line can hold.
bool plain_words_fit(std::string_view text, std::size_t first_column) {
  if (text.empty()) return true;
  if (!printable_ascii(text) || text.front() == ' ' || text.back() == ' ') return false;
  if (text.find("=?") != std::string_view::npos) return false;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto space = text.find(' ', start);
    auto word = text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    if (first_column + 1 + word.size() > kFoldWidth) return false;
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return true;
}

std::vector<std::string_view> split_spaces(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  while (true) {
    auto space = text.find(' ', start);
    words.push_back(text.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start));
    if (space == std::string_view::npos) return words;
    start = space + 1;
  }
}

// A display name goes quoted when it is short printable ASCII; anything else goes as encoded words.
std::vector<std::string> phrase_tokens(std::string_view name) {
  constexpr std::size_t kQuotedMax = 60;
  if (printable_ascii(name) && name.front() != ' ' && name.back() != ' ' && name.find("=?") == std::string_view::npos &&
      name.find("  ") == std::string_view::npos && name.size() <= kQuotedMax) {
    std::string quoted = "\"";
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
    return {quoted};
  }
  return encoded_words(name, kWordBytes);
}

}  // namespace

bool printable_ascii(std::string_view text) noexcept {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  return true;
}

std::vector<std::string> encoded_words(std::string_view text, std::size_t max_bytes) {
  std::vector<std::string> words;
  while (!text.empty()) {
    std::size_t cut = std::min(max_bytes, text.size());
    while (cut < text.size() && cut > 0 && utf8_continuation(text[cut])) --cut;
    if (cut == 0) cut = std::min(max_bytes, text.size());  // not UTF-8: cut by bytes rather than loop
    words.push_back("=?UTF-8?B?" + smtp_client::base64(text.substr(0, cut)) + "?=");
    text.remove_prefix(cut);
  }
  return words;
}

void HeaderWriter::begin(std::string_view name) {
  out_ += name;
  out_ += ':';
  column_ = name.size() + 1;
  first_token_ = true;
}

void HeaderWriter::token(std::string_view token) {
  if (!first_token_ && column_ + 1 + token.size() > kFoldWidth) {
    out_ += "\r\n";
    column_ = 0;
  }
  out_ += ' ';
  out_ += token;
  column_ += 1 + token.size();
  first_token_ = false;
}

void HeaderWriter::end() { out_ += "\r\n"; }

void HeaderWriter::raw(std::string_view name, std::string_view value) {
  begin(name);
  out_ += ' ';
  out_ += value;
  end();
}

void HeaderWriter::text(std::string_view name, std::string_view value) {
  begin(name);
  if (plain_words_fit(value, column_)) {
    for (auto word : split_spaces(value)) token(word);
  } else {
    for (const auto& word : encoded_words(value, kWordBytes)) token(word);
  }
  end();
}

void HeaderWriter::mailboxes(std::string_view name, const std::vector<Mailbox>& list) {
  begin(name);
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name)
      for (const auto& word : phrase_tokens(*list[i].name)) token(word);
    std::string address = "<" + list[i].address + ">";
    if (i + 1 < list.size()) address += ',';
    token(address);
  }
  end();
}

}  // namespace brimlet::mail::compose
