#include <cctype>

#include "contacts/sync/pass.h"
#include "ascii/ascii.h"
#include "contacts/vcard/card_lines.h"
#include "contacts/vcard/vcard.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::sync {

std::optional<std::string> fallback_uid(std::string_view href) {
  std::string_view text = mime_parser::mail::trim_unicode_ws(href);
  text = text.substr(0, text.find_first_of("?#"));
  text = mime_parser::mail::trim_unicode_ws(text);
  if (text.empty()) return std::nullopt;
  std::string path;
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
    const auto slash = text.find('/', scheme + 3);
    if (slash == std::string_view::npos) return std::nullopt;
    path = "/" + std::string(text.substr(slash + 1));
  } else {
    path = std::string(text);
  }
  return "zv-uid:" + path;
}

std::optional<std::string> uid_from_lines(std::string_view card) {
  const std::string unfolded = vcard::unfold_lines(card);
  std::string_view rest = unfolded;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = mime_parser::mail::trim_unicode_ws(line);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    name = name.substr(0, name.find(';'));
    name = ascii::upper(name);
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    if (name != "UID") continue;
    const auto value = mime_parser::mail::trim_unicode_ws(line.substr(colon + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<vcard::ParsedVCard> read_server_card(std::string_view text, const std::optional<std::string>& fallback) {
  if (!vcard::closed_card(text)) return std::nullopt;
  return vcard::parse_vcard_with_fallback_uid(text, fallback);
}

std::function<bool(std::string_view)> readable_card(std::optional<std::string> uid) {
  return [uid = std::move(uid)](std::string_view text) {
    if (!uid_from_lines(text)) return false;
    const auto card = read_server_card(text, std::nullopt);
    return card && (!uid || card->uid == *uid);
  };
}

}  // namespace brimlet::contacts::sync
