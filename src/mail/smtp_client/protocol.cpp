/*
 * Turns what the server announced and what the account supplies into the exact text the SMTP
 * exchange needs, without any input or output of its own. An EHLO reply becomes an Extensions
 * value, from which the AUTH mechanism is picked, and the response builders encode the credentials
 * for it. The message body goes through DataStuffer, which carries its line state from piece to
 * piece. The two checks at the end look at single bytes of text and know nothing of character sets
 * or address syntax.
 */
#include "mail/smtp_client/protocol.h"

#include <openssl/evp.h>

#include <cctype>

#include "ascii/ascii.h"

namespace brimlet::mail::smtp_client {
namespace {

// Splits at blanks and tabs; a run of them gives no empty word. The results are views into `text`,
// which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    auto start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

bool routable(const LocalAddress& local) {
  if (local.ipv6) return local.ip != "::" && local.ip != "::1";
  return local.ip != "0.0.0.0" && !local.ip.starts_with("127.");
}

}  // namespace

Extensions Extensions::from_ehlo(const Reply& reply) {
  Extensions out;
  // The first line is the server's greeting name; each later line is one keyword with its parameters.
  for (std::size_t i = 1; i < reply.lines.size(); ++i) {
    auto parts = words(reply.lines[i]);
    if (parts.empty()) continue;
    auto keyword = ascii::upper(parts[0]);
    // Older servers write "AUTH=PLAIN LOGIN".
    if (keyword.starts_with("AUTH=")) {
      // "AUTH=PLAIN LOGIN" leaves PLAIN and LOGIN in parts. A bare "AUTH=" leaves one empty word,
      // which the insertion below skips.
      parts[0] = parts[0].substr(5);
      keyword = "AUTH";
    } else if (keyword == "AUTH") {
      // Drops the keyword itself, so that in both spellings parts holds nothing but mechanism
      // names.
      parts.erase(parts.begin());
    }
    if (keyword == "STARTTLS") out.starttls = true;
    else if (keyword == "8BITMIME") out.eight_bit_mime = true;
    else if (keyword == "SMTPUTF8") out.smtputf8 = true;
    else if (keyword == "AUTH")
      for (auto mechanism : parts)
        if (!mechanism.empty()) out.auth.insert(ascii::upper(mechanism));
  }
  return out;
}

// The returned view points at a string literal, so it stays valid after `extensions` is gone.
std::optional<std::string_view> choose_mechanism(SmtpAuth::Kind kind, const Extensions& extensions) {
  if (kind == SmtpAuth::Kind::OAuth2)
    return extensions.auth.contains("XOAUTH2") ? std::optional<std::string_view>("XOAUTH2") : std::nullopt;
  if (extensions.auth.contains("PLAIN")) return "PLAIN";
  if (extensions.auth.contains("LOGIN")) return "LOGIN";
  return std::nullopt;
}

std::string base64(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  auto n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                           reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string plain_initial_response(std::string_view user, std::string_view password) {
  std::string raw;
  // Pushed as a character, because appending the literal "\0" would stop at the NUL and add
  // nothing.
  raw.push_back('\0');
  raw.append(user);
  raw.push_back('\0');
  raw.append(password);
  return base64(raw);
}

std::string xoauth2_initial_response(std::string_view user, std::string_view token) {
  std::string raw = "user=";
  raw.append(user);
  // The literal is split because a hex escape takes every hex digit that follows: "\x01auth" would
  // read the "a" as part of the number.
  raw += "\x01" "auth=Bearer ";
  raw.append(token);
  raw += "\x01\x01";
  return base64(raw);
}

EhloName choose_ehlo_name(const std::optional<LocalAddress>& local, std::string_view user) {
  if (local && routable(*local)) return EhloName{local->ipv6 ? "[IPv6:" + local->ip + "]" : "[" + local->ip + "]"};
  auto at = user.rfind('@');
  if (at != std::string_view::npos) {
    auto domain = trim(user.substr(at + 1));
    bool clean = !domain.empty() && domain.find('.') != std::string_view::npos;
    for (char c : domain)
      // Control characters would end up on the command line as they are; they never belong in a domain.
      if (std::isspace(static_cast<unsigned char>(c)) || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
        clean = false;
    if (clean) return EhloName{std::string(domain)};
  }
  return EhloName{"[127.0.0.1]", true};
}

// The view returned points into piece_, so the next call overwrites it. `chunk` must be at least
// 1, or a non-empty message would make no progress.
std::string_view DataStuffer::next() {
  piece_.clear();
  if (finished_) return piece_;
  piece_.reserve(chunk_ + chunk_ / 32 + 8);
  std::size_t i = 0;
  // The limit counts output bytes, so a line end may take the piece one byte past it. A CRLF is
  // consumed in one step even at the edge of a piece and is never counted as two line ends.
  for (; i < rest_.size() && piece_.size() < chunk_; ++i) {
    char c = rest_[i];
    if (c == '\r' || c == '\n') {
      // CRLF, bare CR and bare LF all end one line.
      if (c == '\r' && i + 1 < rest_.size() && rest_[i + 1] == '\n') ++i;
      piece_ += "\r\n";
      line_start_ = true;
      continue;
    }
    // line_start_ survives between calls, so a dot that opens a new piece is doubled only when it
    // also opens a line.
    if (line_start_ && c == '.') piece_ += '.';
    piece_ += c;
    line_start_ = false;
  }
  rest_.remove_prefix(i);
  if (rest_.empty()) {
    // Only an unfinished last line needs its own CRLF: "a" ends as "a", CRLF, ".", CRLF, and an
    // empty message is just "." CRLF.
    if (!line_start_) piece_ += "\r\n";
    piece_ += ".\r\n";
    finished_ = true;
  }
  return piece_;
}

std::string data_payload(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  DataStuffer stuffer(message, message.size() + 1);
  // Line ends and dots can make the payload longer than the chunk (three bare LFs become six
  // bytes), hence the loop.
  for (auto piece = stuffer.next(); !piece.empty(); piece = stuffer.next()) out += piece;
  return out;
}

bool has_non_ascii(std::string_view text) noexcept {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

bool envelope_address_ok(std::string_view address) noexcept {
  // An empty address passes, and so do blanks and bytes from 0x80 up.
  for (char c : address) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace brimlet::mail::smtp_client
