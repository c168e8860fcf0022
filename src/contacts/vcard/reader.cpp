/*
 * Turns vCard text into a ParsedVCard and cuts a text of several cards into single ones. The
 * parser takes one logical line at a time: it splits off parameters and value, undoes
 * quoted-printable, and lets the property name decide which field the value becomes. What may
 * depend on lines in any order (group labels, nickname and phonetic names, title and organization,
 * the choice of photo) is collected on the way and applied after the last line. The label helpers
 * map TYPE words to this program's label words.
 */
#include <algorithm>

#include "account/ids.h"
#include "contacts/labels.h"
#include "contacts/value_forms.h"
#include "contacts/vcard/card_lines.h"
#include "contacts/vcard/card_name.h"
#include "contacts/vcard/vcard.h"
#include "db/base64.h"
#include "logging/log.h"
#include "mime_parser/decoders/utf8.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::vcard {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::vcard";
using fields::Opt;
namespace tu = mime_parser::mail;

std::string upper(std::string_view s) { return tu::ascii_upper(s); }
std::string lower(std::string_view s) { return tu::ascii_lower_str(s); }

// Keeps empty pieces and gives at least one piece, even for empty text. The pieces are views into
// `text`, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Blank text counts as no value, so a field is either absent or holds trimmed, visible text.
Opt non_empty(const Opt& v) {
  if (!v) return std::nullopt;
  auto trimmed = tu::trim_unicode_ws(*v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}
// A component the card left out at the end and one it left blank both come back as none, so
// callers need not check how many there are.
Opt part(const std::vector<std::string>& parts, std::size_t i) {
  if (i >= parts.size()) return std::nullopt;
  return non_empty(parts[i]);
}

// The values of a TYPE parameter: a list written bare (TYPE=cell,voice) or quoted (TYPE="cell,voice").
std::vector<std::string> type_list(std::string_view text) {
  // The quotes go before the split at commas, so a quoted list falls apart into the same values as
  // a bare one.
  std::string unquoted;
  for (char c : text) {
    if (c != '"') unquoted += c;
  }
  std::vector<std::string> out;
  for (auto value : split_on(unquoted, ',')) {
    auto v = tu::trim_ws(value);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

// Several TYPE parameters add up, in the order written: TYPE=CELL;TYPE="voice,pref" gives cell,
// voice, pref. The order matters to the label functions, where the first known word wins.
std::vector<std::string> type_values(std::string_view params) {
  std::vector<std::string> out;
  if (params.empty()) return out;
  for (auto p : split_params(params)) {
    if (p.size() < 5 || upper(p.substr(0, 5)) != "TYPE=") continue;
    for (auto& v : type_list(p.substr(5))) out.push_back(lower(v));
  }
  return out;
}

bool is_base64_photo_params(std::string_view params) {
  for (auto piece : split_on(params, ';')) {
    const std::string p = upper(tu::trim_ws(piece));
    if (p == "ENCODING=B" || p == "ENCODING=BASE64") return true;
  }
  return false;
}

// The words that really mean "other" or no label. Any different word that the lookup turns into
// Other is one it does not know, and apply_group_label keeps it as a custom label.
bool is_other_or_no_label_token(std::string_view s) {
  return s.empty() || s == "null" || s == "other" || s == "nolabel";
}

std::string strip_ws(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!tu::is_ascii_ws(c)) out += c;
  }
  return out;
}

// Both undecodable and empty data give none, so a caller that gets bytes has at least one.
// Whitespace is taken out first because the decoder is a strict one.
std::optional<std::string> decode_photo_base64(std::string_view value) {
  std::string refusal;
  auto decoded = db::base64::decode_strict(strip_ws(value), refusal);
  if (!decoded) {
    logging::warn(kTarget, "[vcard] inline photo not decodable, dropped: {}", refusal);
    return std::nullopt;
  }
  if (decoded->empty()) {
    logging::debug(kTarget, "[vcard] inline photo decoded to nothing, dropped");
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Collects raw bytes and reads them as UTF-8 only at the end, because one character can span
// several escapes: "=C3=A9" is two bytes but one letter.
std::string decode_quoted_printable(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '=') {
      bytes += c;
      continue;
    }
    if (i + 1 == value.size()) break;  // a trailing "=" is dropped
    const int hi = hex(value[i + 1]);
    // The second digit may lie past the end, which counts as no digit. An "=" without two hex
    // digits after it is kept as plain text, and the characters behind it are read normally.
    const int lo = i + 2 < value.size() ? hex(value[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      bytes += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    bytes += c;
  }
  return mime_parser::utf8::lossy(bytes);
}

// The label a grouped X-ABLabel sets on a field of one kind: "custom" with the text kept, or a label word.
template <typename Field>
void apply_group_label(Field& f, const std::string& l, const std::string& t) {
  auto set_custom = [&] {
    f.label = "custom";
    f.label_name = t;
  };
  // Three outcomes: a custom label keeps the card's text, an unknown word that the lookup gave as
  // Other does so too, and a known word replaces the label and clears any earlier label_name.
  // Without the second case the text of an unknown label would be lost.
  auto set = [&](std::string_view word, bool is_other, bool is_custom) {
    if (is_custom) return set_custom();
    if (is_other && !is_other_or_no_label_token(l)) return set_custom();
    f.label = std::string(word);
    f.label_name = std::nullopt;
  };
  using T = std::decay_t<Field>;
  if constexpr (std::is_same_v<T, fields::Phone>) {
    const auto v = labels::phone_from_str(l);
    set(labels::as_str(v), v == labels::PhoneLabel::Other, v == labels::PhoneLabel::Custom);
  } else if constexpr (std::is_same_v<T, fields::Email> || std::is_same_v<T, fields::Address>) {
    const auto v = labels::email_from_str(l);
    set(labels::as_str(v), v == labels::EmailLabel::Other, v == labels::EmailLabel::Custom);
  } else if constexpr (std::is_same_v<T, fields::Im>) {
    const auto v = labels::im_from_str(l);
    set(labels::as_str(v), v == labels::ImLabel::Other, v == labels::ImLabel::Custom);
  } else if constexpr (std::is_same_v<T, fields::EventDate>) {
    const auto v = labels::event_date_from_str(l);
    set(labels::as_str(v), v == labels::EventDateLabel::Other, v == labels::EventDateLabel::Custom);
  } else if constexpr (std::is_same_v<T, fields::Relation>) {
    const auto v = labels::relation_from_str(l);
    set(labels::as_str(v), v == labels::RelationLabel::Other, v == labels::RelationLabel::Custom);
  } else if constexpr (std::is_same_v<T, fields::Website>) {
    const auto v = labels::website_from_str(l);
    set(labels::as_str(v), v == labels::WebsiteLabel::Other, v == labels::WebsiteLabel::Custom);
  }
}

// The kinds that apply_group_label has a branch for. A kind added there must be added here too, or
// its fields are never entered in `grouped` and get no group label.
bool groupable(const fields::ContactFieldInput& f) {
  return std::holds_alternative<fields::Phone>(f) || std::holds_alternative<fields::Email>(f) ||
         std::holds_alternative<fields::Address>(f) || std::holds_alternative<fields::Im>(f) ||
         std::holds_alternative<fields::EventDate>(f) || std::holds_alternative<fields::Relation>(f) ||
         std::holds_alternative<fields::Website>(f);
}

// The logical text of every content line.
std::vector<std::string> logical_lines(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : content_lines(text)) out.push_back(std::move(line.text));
  return out;
}

}  // namespace

// The first pass turns CRLF into LF, so the second has one form of fold to look for. "NOTE:ab\r\n
// c" becomes "NOTE:abc": the line break and exactly one blank or tab go, and further blanks belong
// to the text.
std::string unfold_lines(std::string_view text) {
  std::string lf;
  lf.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  std::string out;
  out.reserve(lf.size());
  for (std::size_t i = 0; i < lf.size(); ++i) {
    if (lf[i] == '\n' && i + 1 < lf.size() && (lf[i + 1] == ' ' || lf[i + 1] == '\t')) {
      ++i;
      continue;
    }
    out += lf[i];
  }
  return out;
}

bool params_has_quoted_printable(std::string_view params) {
  for (auto piece : split_on(params, ';')) {
    if (upper(tu::trim_ws(piece)) == "ENCODING=QUOTED-PRINTABLE") return true;
  }
  return false;
}

// One pass from left to right, so an escaped backslash followed by "n" gives a backslash and an
// "n", not a line break. An unknown escape and a backslash at the very end stay as written.
std::string unescape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const char next = text[i + 1];
    if (next == '\\' || next == ',' || next == ';') {
      out += next;
      ++i;
    } else if (next == 'n' || next == 'N') {
      out += '\n';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits and unescapes in the same pass, because once unescaped a ";" in the text looks like a
// separator. "Doe\;Roe;Ann" gives "Doe;Roe" and "Ann". There is at least one component, and empty
// ones keep their place, which the N, ADR and ORG branches rely on.
std::vector<std::string> split_unescaped(std::string_view text) {
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ';') {
      out.emplace_back();
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      const char next = text[i + 1];
      if (next == '\\' || next == ',' || next == ';') {
        out.back() += next;
        ++i;
        continue;
      }
      if (next == 'n' || next == 'N') {
        out.back() += '\n';
        ++i;
        continue;
      }
    }
    out.back() += c;
  }
  return out;
}

// Keeps the writer's upper and lower case, unlike type_values, because X-ABDATE shows an unknown
// type to the user as the label's name. A TYPE with an empty list is passed over for the next one.
std::optional<std::string> extract_first_type_raw(std::string_view params) {
  for (auto p : split_params(params)) {
    if (p.size() < 5 || upper(p.substr(0, 5)) != "TYPE=") continue;
    auto values = type_list(p.substr(5));
    if (!values.empty()) return std::move(values.front());
  }
  return std::nullopt;
}

std::vector<std::string_view> split_params(std::string_view params) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool quoted = false;
  // Runs one step past the end so that the last piece is pushed by the same branch; params[i] is
  // not read on that step. A ";" inside quotes does not split: X="a;b";PREF=1 gives two pieces.
  // Empty text gives one empty piece.
  for (std::size_t i = 0; i <= params.size(); ++i) {
    if (i < params.size() && params[i] == '"') quoted = !quoted;
    if (i == params.size() || (params[i] == ';' && !quoted)) {
      out.push_back(tu::trim_ws(params.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

std::size_t value_colon(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return i;
  }
  // Reached when no colon stands outside quotes, as after a quote that is never closed. The first
  // colon of any kind is then taken, so the line can still be read; npos means that there is none.
  return line.find(':');
}

std::optional<PhotoBytes> parse_photo_data_url(std::string_view value) {
  // The lowered copy serves only to find the parts and the media type. The data itself is cut from
  // `value`, since base64 tells upper from lower case; lowering ASCII letters keeps every position
  // the same.
  const std::string lowered = lower(value);
  if (lowered.rfind("data:", 0) != 0) return std::nullopt;
  const auto comma = lowered.find(',');
  if (comma == std::string::npos) return std::nullopt;
  const std::string header = lowered.substr(5, comma - 5);
  // The marker must end the header. For "data:image/png;base64,..." the header is
  // "image/png;base64", 16 characters, and dropping the last 7 leaves "image/png".
  if (header.size() < 7 || header.substr(header.size() - 7) != ";base64") {
    logging::debug(kTarget, "[vcard] photo data URL without the base64 marker, dropped");
    return std::nullopt;
  }
  std::string media = header.substr(0, header.size() - 7);
  // Further parameters are cut from the media type: "image/png;x=1" gives "image/png".
  media = std::string(tu::trim_ws(media.substr(0, media.find(';'))));
  if (media.empty()) media = "image/jpeg";
  auto bytes = decode_photo_base64(value.substr(comma + 1));
  if (!bytes) return std::nullopt;
  return PhotoBytes{std::move(*bytes), std::move(media)};
}

// The first type that names an image format decides. Types that name none are skipped, and JPEG
// stands in when nothing fits.
std::string photo_mime_from_params(const std::vector<std::string>& types) {
  for (const auto& t : types) {
    const std::string u = upper(t);
    if (u == "JPEG" || u == "JPG") return "image/jpeg";
    if (u == "PNG") return "image/png";
    if (u == "GIF") return "image/gif";
    if (u == "BMP") return "image/bmp";
    if (u == "SVG") return "image/svg+xml";
    if (u == "WEBP") return "image/webp";
  }
  return "image/jpeg";
}

// The first known word wins, so {"voice", "cell"} gives "mobile" and {"work", "fax"} gives "work".
// No types at all give an empty label, while types without a known word give "other".
std::string phone_label_from_vcard_type(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  for (const auto& t : types) {
    const std::string v = lower(t);
    if (v == "cell" || v == "mobile") return "mobile";
    for (std::string_view word : {"home", "work", "fax", "pager", "car", "radio", "company", "assistant"}) {
      if (v == word) return v;
    }
    if (v == "nolabel") return "";
  }
  return "other";
}

std::string email_label_from_vcard_type(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  for (const auto& t : types) {
    const std::string v = lower(t);
    if (v == "home" || v == "work") return v;
    if (v == "nolabel") return "";
  }
  return "other";
}

// Differs from the phone and email versions: a line without types gets "other" here, not an empty
// label.
std::string im_label_from_vcard_type(const std::vector<std::string>& types) {
  for (const auto& t : types) {
    const std::string v = lower(t);
    if (v == "home" || v == "work") return v;
  }
  return "other";
}

// The words do not map one to one: "home" becomes "homepage" and "work" becomes "other". As the
// first known word returns at once, "work" before "blog" still gives "other".
std::string website_label_from_vcard_type(const std::vector<std::string>& types) {
  if (types.empty()) return "";
  for (const auto& t : types) {
    const std::string v = lower(t);
    if (v == "home" || v == "website") return "homepage";
    if (v == "work") return "other";
    for (std::string_view word :
         {"blog", "profile", "linkedin", "facebook", "twitter", "instagram", "github", "skype", "whatsapp"}) {
      if (v == word) return v;
    }
    if (v == "nolabel") return "";
  }
  return "other";
}

std::optional<ParsedVCard> parse_vcard_with_fallback_uid(std::string_view text,
                                                         const std::optional<std::string>& fallback_uid) {
  if (text.find("BEGIN:VCARD") == std::string_view::npos) return std::nullopt;
  ParsedVCard card;
  Opt uid, title, company, department, nickname, phonetic_first, phonetic_last, phonetic_middle;
  // Set by any ORG line, even one whose components are blank, so that such a line still yields an
  // Organization at the end.
  bool org_seen = false;
  std::optional<NameRank> name_seen;  // the rank of the FN the display name was read from
  // Fields are remembered by position, not by pointer, because card.fields grows while lines are
  // read and may move its elements. This holds as long as nothing is removed or reordered before
  // the labels are applied.
  std::vector<std::pair<std::string, std::size_t>> grouped;
  // Kept until the end, because an X-ABLabel line may stand before the line that it labels.
  std::vector<std::pair<std::string, std::string>> group_labels;

  for (const std::string& raw_line : logical_lines(text)) {
    const std::string_view line = tu::trim_ws(raw_line);
    if (line.empty() || line.starts_with("BEGIN:") || line.starts_with("END:") || line.starts_with("VERSION:") ||
        line.starts_with("PRODID:")) {
      continue;
    }
    const auto colon = value_colon(line);
    if (colon == std::string_view::npos) continue;
    const std::string_view head = line.substr(0, colon);
    const bool qp = params_has_quoted_printable(head);
    std::string value(tu::trim_ws(line.substr(colon + 1)));
    // A line without a value counts as absent. An empty FN therefore takes no rank and cannot keep
    // a later one from giving the name.
    if (value.empty()) continue;
    // The transfer encoding comes off before the branches below unescape or split the value, so
    // they see the text in the same form as on a plain line.
    if (qp) value = decode_quoted_printable(value);
    const auto semi = head.find(';');
    std::string name = upper(head.substr(0, semi));
    const std::string_view params = semi == std::string_view::npos ? std::string_view() : head.substr(semi + 1);
    std::optional<std::string> group;
    // "item1.TEL" gives group "ITEM1" and name "TEL". The name was upper-cased first, so a field
    // and its X-ABLabel match even if their groups differ in case.
    if (const auto dot = name.rfind('.'); dot != std::string::npos) {
      group = name.substr(0, dot);
      name = name.substr(dot + 1);
    }
    const auto types = type_values(params);
    // Lets the grouping step below tell whether this line added a field: blank addresses and lines
    // such as FN add none.
    const std::size_t before = card.fields.size();

    if (name == "N") {
      const auto parts = split_unescaped(value);
      fields::Name n;
      n.last_name = part(parts, 0), n.first_name = part(parts, 1), n.middle_name = part(parts, 2);
      n.prefix = part(parts, 3), n.suffix = part(parts, 4);
      if (n.last_name || n.first_name || n.middle_name || n.prefix || n.suffix) card.fields.emplace_back(std::move(n));
    } else if (name == "FN") {
      const NameRank rank = name_rank(params);
      // The first FN is taken whatever its rank, and a later one only if it ranks strictly higher.
      if (!name_seen || outranks(rank, *name_seen)) {
        name_seen = rank;
        card.display_name = unescape_text(value);
      }
    } else if (name == "UID") {
      uid = value;
    } else if (name == "TEL") {
      card.fields.emplace_back(fields::Phone{phone_label_from_vcard_type(types), std::nullopt,
                                             value_forms::phone_number(unescape_text(value))});
    } else if (name == "EMAIL") {
      card.fields.emplace_back(fields::Email{email_label_from_vcard_type(types), std::nullopt, unescape_text(value)});
    } else if (name == "ADR") {
      const auto parts = split_unescaped(value);
      fields::Address a;
      a.label = email_label_from_vcard_type(types);
      // The second component has no member of its own here and reaches only `formatted`, which is
      // joined from all components.
      a.pobox = part(parts, 0), a.street = part(parts, 2), a.city = part(parts, 3), a.region = part(parts, 4);
      a.postcode = part(parts, 5), a.country = part(parts, 6);
      if (a.pobox || a.street || a.city || a.region || a.postcode || a.country) {
        std::string formatted;
        // Blank components leave no stray commas: ";;1 Main St;Town;;12345;" gives "1 Main St,
        // Town, 12345".
        for (const auto& p : parts) {
          auto trimmed = tu::trim_unicode_ws(p);
          if (trimmed.empty()) continue;
          if (!formatted.empty()) formatted += ", ";
          formatted += trimmed;
        }
        if (!formatted.empty()) a.formatted = std::move(formatted);
        card.fields.emplace_back(std::move(a));
      }
    } else if (name == "ORG") {
      const auto parts = split_unescaped(value);
      // A later ORG line replaces both values, so company and department come from the same line.
      company = part(parts, 0), department = part(parts, 1);
      org_seen = true;
    } else if (name == "TITLE") {
      title = unescape_text(value);
    } else if (name == "URL") {
      card.fields.emplace_back(fields::Website{website_label_from_vcard_type(types), std::nullopt, value});
    } else if (name == "IMPP" || name == "X-JABBER") {
      fields::Im im{im_label_from_vcard_type(types), std::nullopt, value, std::nullopt};
      // Splits at the first colon only: "xmpp:ann" gives protocol "xmpp" and handle "ann", and any
      // further colon stays in the handle.
      if (const auto c = value.find(':'); c != std::string::npos) {
        im.protocol = value.substr(0, c);
        im.handle = value.substr(c + 1);
      }
      card.fields.emplace_back(std::move(im));
    } else if (name == "BDAY") {
      card.fields.emplace_back(fields::EventDate{"birthday", std::nullopt, value_forms::event_date(value)});
    } else if (name == "ANNIVERSARY") {
      card.fields.emplace_back(fields::EventDate{"anniversary", std::nullopt, value_forms::event_date(value)});
    } else if (name == "X-ABDATE") {
      fields::EventDate e{"", std::nullopt, value_forms::event_date(value)};
      if (auto raw = extract_first_type_raw(params)) {
        const std::string l = lower(*raw);
        if (l == "bday" || l == "birthday") {
          e.label = "birthday";
        } else if (l == "anniversary" || l == "other" || l == "custom") {
          e.label = l;
        } else if (!l.empty()) {
          // An unknown type becomes a custom label, compared in lower case but stored as written.
          // A grouped X-ABLabel may still replace it after the loop.
          e.label = "custom";
          e.label_name = *raw;
        }
      }
      card.fields.emplace_back(std::move(e));
    } else if (name == "X-ABRELATEDNAMES") {
      card.fields.emplace_back(fields::Relation{"", std::nullopt, unescape_text(value)});
    } else if (name == "X-RELATION") {
      card.fields.emplace_back(
          fields::Relation{types.empty() ? std::string() : types.front(), std::nullopt, unescape_text(value)});
    } else if (name == "NOTE") {
      card.fields.emplace_back(fields::Note{unescape_text(value)});
    } else if (name == "NICKNAME") {
      const std::string first = value.substr(0, value.find(','));
      nickname = non_empty(unescape_text(first));
    } else if (name == "X-PHONETIC-FIRST-NAME") {
      phonetic_first = non_empty(unescape_text(value));
    } else if (name == "X-PHONETIC-LAST-NAME") {
      phonetic_last = non_empty(unescape_text(value));
    } else if (name == "X-PHONETIC-MIDDLE-NAME") {
      phonetic_middle = non_empty(unescape_text(value));
    } else if (name == "X-BUSINESS-ACCOUNT" || name == "X-BUSINESS-CUSTOMER-ID" || name == "X-BUSINESS-GOVERNMENT-ID") {
      // The three business properties share one Business field, created by whichever comes first.
      // The pointer is looked up anew for each line, since adding fields may move the elements.
      fields::Business* business = nullptr;
      for (auto& f : card.fields) {
        if ((business = std::get_if<fields::Business>(&f)) != nullptr) break;
      }
      if (business == nullptr) business = &std::get<fields::Business>(card.fields.emplace_back(fields::Business{}));
      const std::string v = unescape_text(value);
      if (name == "X-BUSINESS-ACCOUNT") {
        business->account_name = v;
      } else if (name == "X-BUSINESS-CUSTOMER-ID") {
        business->customer_id = v;
      } else {
        business->government_id = v;
      }
    } else if (name == "CATEGORIES") {
      card.categories = value;
    } else if (name == "X-ABLABEL") {
      if (group) group_labels.emplace_back(*group, value);
    } else if (name == "PHOTO") {
      // An address is only recorded. Inline data must be a data URL or be marked as base64 by its
      // parameters; a photo that fails to decode leaves an earlier one in place.
      if (value.starts_with("http://") || value.starts_with("https://")) {
        card.photo_url = value;
      } else if (lower(value.substr(0, 5)) == "data:") {
        if (auto photo = parse_photo_data_url(value)) card.photo = std::move(*photo);
      } else if (is_base64_photo_params(params)) {
        if (auto bytes = decode_photo_base64(value)) card.photo = PhotoBytes{std::move(*bytes), photo_mime_from_params(types)};
      }
    }
    // A line adds at most one field that can take a label, so that field is the last one.
    if (group && card.fields.size() > before && groupable(card.fields.back())) {
      grouped.emplace_back(*group, card.fields.size() - 1);
    }
  }

  for (const auto& [group, raw] : group_labels) {
    std::string label(tu::trim_unicode_ws(unescape_text(raw)));
    // Some writers wrap their built-in labels: "_$!<Mobile>!$_" has 14 characters, and taking 6
    // from position 4 leaves "Mobile". The minimum of 8 keeps the length from going below zero.
    if (label.size() >= 8 && label.starts_with("_$!<") && label.ends_with(">!$_")) {
      label = std::string(tu::trim_unicode_ws(std::string_view(label).substr(4, label.size() - 8)));
    }
    label = std::string(tu::trim_unicode_ws(label));
    if (label.empty()) continue;
    // The lower-case form is for the lookup; `label` keeps the card's spelling for a custom name.
    const std::string l = tu::unicode_lower(label);
    for (const auto& [field_group, position] : grouped) {
      // No break after a match: one label applies to every field of its group, and a later label
      // for the same group overrides it.
      if (field_group != group) continue;
      std::visit([&](auto& f) {
        using T = std::decay_t<decltype(f)>;
        // groupable has already kept these kinds out of `grouped`, but std::visit compiles the
        // lambda for every kind, and the label call must not be built for them.
        if constexpr (!std::is_same_v<T, fields::Name> && !std::is_same_v<T, fields::Organization> &&
                      !std::is_same_v<T, fields::Note> && !std::is_same_v<T, fields::Business>) {
          apply_group_label(f, l, label);
        }
      }, card.fields[position]);
    }
  }

  // Done after the loop because the N line may come after these. They go into the first Name, or
  // into a new one when the card has no usable N.
  if (nickname || phonetic_first || phonetic_last || phonetic_middle) {
    fields::Name* name = nullptr;
    for (auto& f : card.fields) {
      if ((name = std::get_if<fields::Name>(&f)) != nullptr) break;
    }
    if (name == nullptr) name = &std::get<fields::Name>(card.fields.emplace_back(fields::Name{}));
    if (nickname) name->nickname = nickname;
    if (phonetic_first) name->phonetic_first = phonetic_first;
    if (phonetic_last) name->phonetic_last = phonetic_last;
    if (phonetic_middle) name->phonetic_middle = phonetic_middle;
  }
  // ORG and TITLE are separate lines but form one field, so it is built once both could have been
  // seen.
  if (title || org_seen) card.fields.emplace_back(fields::Organization{company, department, title, std::nullopt, std::nullopt});
  // A photo address wins over inline data, whichever line came first.
  if (card.photo_url) card.photo.reset();
  if (uid) {
    card.uid = *uid;
  } else if (fallback_uid) {
    card.uid = *fallback_uid;
  } else {
    // The UID is random, so parsing the same card twice gives two different ones. A caller that
    // needs a stable UID must pass a fallback.
    card.uid = account::new_uuid_v4();
  }
  return card;
}

// Cuts the text at its BEGIN and END lines, which may be in any case and have blanks around them.
// Text between cards is dropped, and lines within a card are joined by "\n" without their "\r".
// Folded lines stay folded, as the blank at their start is kept for the parser.
std::vector<std::string> split_vcards(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> open;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string marker = upper(tu::trim_ws(line));
    if (marker == "BEGIN:VCARD") {
      // A BEGIN while a card is still open starts over, so the unfinished card is discarded. A
      // card with no END by the end of the text is not returned either.
      open = std::string(line);
    } else if (open) {
      *open += '\n';
      *open += line;
      if (marker == "END:VCARD") {
        out.push_back(std::move(*open));
        open.reset();
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace brimlet::contacts::vcard
