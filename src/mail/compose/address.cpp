#include "mail/compose/address.h"

#include <fmt/format.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::compose {
namespace {


bool is_atext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 local parts and domains (SMTPUTF8)
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr && c != 0;
}

bool dot_atom(std::string_view text, bool (*allowed)(unsigned char)) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '.') {
      if (text[i - 1] == '.') return false;
    } else if (!allowed(c)) {
      return false;
    }
  }
  return true;
}

bool quoted_local(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '"') return false;
    if (c == '\\') {
      if (++i + 1 >= text.size()) return false;
      auto escaped = static_cast<unsigned char>(text[i]);
      if (escaped < 0x20 || escaped == 0x7f) return false;
    }
  }
  return true;
}

bool label_char(unsigned char c) { return c >= 0x80 || std::isalnum(c) || c == '-'; }

bool valid_domain(std::string_view domain) {
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    for (char ch : domain.substr(1, domain.size() - 2)) {
      auto c = static_cast<unsigned char>(ch);
      if (c <= 0x20 || c >= 0x7f || c == '[' || c == ']' || c == '\\') return false;
    }
    return domain.size() > 2;
  }
  if (!dot_atom(domain, label_char)) return false;
  std::size_t start = 0;
  while (start <= domain.size()) {
    auto dot = domain.find('.', start);
    auto label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return domain.size() <= 255;
}

}  // namespace

std::optional<std::string_view> address_fault(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return "Missing domain or user";
  auto local = address.substr(0, at);
  if (!dot_atom(local, is_atext) && !quoted_local(local)) return "Invalid email user";
  if (!valid_domain(address.substr(at + 1))) return "Invalid email domain";
  return std::nullopt;
}

std::expected<Mailbox, std::string> parse_mailbox(const AddrEntry& entry) {
  if (auto fault = address_fault(entry.email))
    return std::unexpected(fmt::format("error.mail.compose_failed: addr {} {}", entry.email, *fault));
  Mailbox mailbox{std::nullopt, entry.email};
  if (entry.name && !mime_parser::mail::trim_unicode_ws(*entry.name).empty()) mailbox.name = *entry.name;
  return mailbox;
}

std::expected<Mailbox, std::string> parse_mailbox_text(std::string_view text) {
  text = mime_parser::mail::trim_unicode_ws(text);
  Mailbox mailbox;
  auto open = text.rfind('<');
  if (!text.empty() && text.back() == '>' && open != std::string_view::npos) {
    auto name = mime_parser::mail::trim_unicode_ws(text.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (!name.empty()) mailbox.name = std::string(name);
    mailbox.address = std::string(text.substr(open + 1, text.size() - open - 2));
  } else {
    mailbox.address = std::string(text);
  }
  if (auto fault = address_fault(mailbox.address)) return std::unexpected(std::string(*fault));
  return mailbox;
}

std::string generate_message_id(std::string_view from_address) {
  std::string_view domain;
  if (auto at = from_address.rfind('@'); at != std::string_view::npos) domain = mime_parser::mail::trim_unicode_ws(from_address.substr(at + 1));
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return fmt::format("{}@{}", std::string_view(text, 36), domain.empty() ? std::string_view("localhost") : domain);
}

std::vector<std::string_view> split_id_tokens(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

std::optional<std::vector<std::string>> references_for_api(const std::optional<std::string>& references) {
  if (!references) return std::nullopt;
  constexpr std::size_t kMax = 50;
  std::vector<std::string> kept;
  std::vector<std::string> seen;
  for (auto token : split_id_tokens(*references)) {
    auto id = normalize_message_id(token);
    if (id.empty() || std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
    seen.push_back(std::move(id));
    kept.emplace_back(token);
  }
  if (kept.empty()) return std::nullopt;
  if (kept.size() > kMax) kept.erase(kept.begin() + 1, kept.end() - (kMax - 1));
  return kept;
}

}  // namespace brimlet::mail::compose
