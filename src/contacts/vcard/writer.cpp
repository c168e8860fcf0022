/*
 * Turns a contact's fields into vCard content lines and, for a new card, into the whole text.
 * to_vcard takes the lines from content_blocks and puts BEGIN, VERSION, PRODID and END around
 * them. content_blocks writes UID, FN and N first, then hands the fields in order to write_field,
 * which adds blocks to one shared CardState. A block keeps together the lines that belong
 * together, such as a property and its X-ABLabel. Line breaks are stripped from the blocks before
 * the photo is added, because a folded photo line needs its own.
 */
#include <algorithm>
#include <cctype>
#include <utility>

#include "ascii/ascii.h"
#include "contacts/vcard/card_blocks.h"
#include "contacts/vcard/vcard.h"
#include "db/base64.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::vcard {
namespace {

using fields::Opt;

// Labels are compared in lower case, so "Home" and "home" take the same path; the helpers below
// expect their label already lowered.
std::string lower_label(std::string_view label) { return mime_parser::mail::unicode_lower(label); }
bool no_label(const std::string& lowered) { return lowered.empty() || lowered == "nolabel"; }

// A raw CR or LF inside a value would end the content line early and turn the rest into a line of
// its own.
std::string without_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// An absent part becomes an empty string, so the parts after it in N or ADR keep their positions.
std::string esc(const Opt& v) { return v ? escape_text(*v) : std::string(); }

std::string type_param(const std::string& lowered) { return no_label(lowered) ? std::string() : ";TYPE=" + lowered; }

// Gives a label text only for "custom" with a name that is more than blanks. Breaks go before
// trimming, and escaping comes last so the added backslashes are not touched.
std::optional<std::string> ab_label_value(const std::string& lowered, const Opt& label_name) {
  if (lowered != "custom" || !label_name) return std::nullopt;
  const std::string flat = without_line_breaks(*label_name);
  auto trimmed = mime_parser::mail::trim_unicode_ws(flat);
  if (trimmed.empty()) return std::nullopt;
  return escape_text(trimmed);
}

// How one property is labelled: either a group prefix with a label line, or TYPE parameters, or
// neither.
struct Grouping {
  std::string prefix, params;
  std::optional<std::string> label_line;
};

// What write_field changes while one card is built: the blocks so far, the next group number and
// which single-use dates are taken.
struct CardState {
  CardVersion version = CardVersion::v3;
  std::vector<CardBlock> blocks;
  // Next N for "itemN"; content_blocks sets it from first_group, so numbering can start above
  // groups a card already has.
  int counter = 1;
  bool birthday_written = false;
  bool anniversary_written = false;

  // Uses up a number on each call, so call it once per block and reuse the name for both lines.
  std::string open_group() { return "item" + std::to_string(counter++); }

  void line(std::string text) { blocks.push_back({std::move(text)}); }

  // Picks the labelling in order: a named custom label, then a label outside `known`, both as a
  // group; otherwise the ready-made params. With counter 1 and the custom name "Boat", a phone
  // becomes "item1.TEL:..." plus "item1.X-ABLabel:Boat". A null `known` means the property takes
  // its label as a TYPE.
  Grouping group(const std::string& lowered, const Opt& label_name, std::string params,
                 const std::vector<std::string_view>* known) {
    if (auto custom = ab_label_value(lowered, label_name)) {
      std::string name = open_group();
      return {name + ".", "", name + ".X-ABLabel:" + *custom};
    }
    // "custom" is kept out here: without a usable name it has no text worth a label line, so it
    // falls through to the params.
    if (known != nullptr && !no_label(lowered) && lowered != "custom" &&
        std::find(known->begin(), known->end(), lowered) == known->end()) {
      std::string name = open_group();
      return {name + ".", "", name + ".X-ABLabel:" + lowered};
    }
    return {"", std::move(params), std::nullopt};
  }

  // Property and label line go into the same block, so they are kept or replaced as one.
  void emit(const Grouping& g, std::string_view property, const std::string& value) {
    CardBlock block{g.prefix + std::string(property) + g.params + ":" + value};
    if (g.label_line) block.push_back(*g.label_line);
    blocks.push_back(std::move(block));
  }
};

// False for empty text, which lets basic_date refuse a missing time or zone without a separate
// check.
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The basic form vCard 4.0 writes a date (or date and time) in, when the text is one: "1985-04-12" is "19850412",
// "--04-12" is "--0412"; the reduced forms it defines stand as they are.
std::optional<std::string> basic_date(std::string_view text) {
  // Without a 'T', find gives npos and substr takes the whole text as the date.
  const auto t = text.find('T');
  std::string date(text.substr(0, t));
  if (date.size() == 10 && date[4] == '-' && date[7] == '-') {
    // The later dash goes first; erasing position 4 first would move the other one to 6.
    date.erase(7, 1), date.erase(4, 1);
  } else if (date.size() == 7 && date.starts_with("--") && date[4] == '-') {
    date.erase(4, 1);
  }
  // Accepted after the dashes are gone: "19850412", "1985", "1985-04", "---12", "--04" and
  // "--0412". Only the digit counts and dash positions are looked at.
  const bool date_ok = (date.size() == 8 && digits(date)) || (date.size() == 4 && digits(date)) ||
                       (date.size() == 7 && date[4] == '-' && digits(date.substr(0, 4)) && digits(date.substr(5))) ||
                       (date.starts_with("---") && date.size() == 5 && digits(date.substr(3))) ||
                       (date.starts_with("--") && (date.size() == 4 || date.size() == 6) && digits(date.substr(2)));
  if (!date_ok) return std::nullopt;
  if (t == std::string_view::npos) return date;
  // Colons go from the clock and the zone alike: "1985-04-12T10:30:00+02:00" ends as
  // "19850412T103000+0200".
  std::string time;
  for (char c : text.substr(t + 1)) {
    if (c != ':') time += c;
  }
  // A view used for checking only; the zone is cut from it but stays in `time`, which is what gets
  // written.
  std::string_view clock = time;
  if (clock.ends_with('Z')) {
    clock.remove_suffix(1);
  } else if (const auto zone = clock.find_first_of("+-"); zone != std::string_view::npos) {
    if (!digits(clock.substr(zone + 1))) return std::nullopt;
    clock = clock.substr(0, zone);
  }
  // A fraction such as "103000.5" fails here, and so does a 'T' with nothing after it; date_line
  // then writes the original as text.
  if (!digits(clock)) return std::nullopt;
  return date + "T" + time;
}

// A date property as the card's version writes it: 3.0 marks the value a date; 4.0 takes a date in its basic form
// as the default value and anything else as text.
std::string date_line(std::string_view property, const std::string& date, CardVersion version) {
  // 3.0 keeps the stored spelling, dashes included. In 4.0 "1985-04-12" gives "BDAY:19850412" and
  // "around 1985" gives "BDAY;VALUE=text:around 1985".
  if (version == CardVersion::v3) return std::string(property) + ";VALUE=DATE:" + date;
  if (auto basic = basic_date(date)) return std::string(property) + ":" + *basic;
  return std::string(property) + ";VALUE=text:" + escape_text(date);
}

// Must agree with phone_type_param: a label listed here is written as its TYPE, any other named
// label as an itemN group.
const std::vector<std::string_view> kPhoneKnown{"mobile", "home", "work", "fax", "pager", "other"};

// The phone kinds written as a TYPE are written as the types vCard registers for TEL, which every reader knows; the
// stored "mobile" is vCard's "cell" and "other" a plain voice line (both read back as the same kinds).
std::string phone_type_param(const std::string& lowered) {
  if (lowered == "mobile") return ";TYPE=CELL";
  if (lowered == "other") return ";TYPE=VOICE";
  if (lowered == "home" || lowered == "work" || lowered == "fax" || lowered == "pager") {
    return ";TYPE=" + mime_parser::mail::ascii_upper(lowered);
  }
  // Reached with no label (empty result), with "custom", and with labels outside kPhoneKnown, for
  // which group() drops this text and writes a label line.
  return type_param(lowered);
}

// "homepage" is not listed because write_field handles it before asking for a group.
const std::vector<std::string_view> kWebsiteKnown{"linkedin", "facebook", "github",    "skype",
                                                  "twitter",  "whatsapp", "instagram", "other"};

// Lighter than escape_text: a comma stays bare, so "Smith, Ann" is written as it is.
std::string escape_relation_name(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      continue;
    } else if (c == ';') {
      out += "\\;";
    } else {
      out += c;
    }
  }
  return out;
}

// Matches without regard to case; an empty or unlisted type is written as JPEG.
std::string photo_type(std::string_view mime) {
  const std::string m = mime_parser::mail::ascii_lower_str(mime);
  if (m == "image/jpeg" || m == "image/jpg") return "JPEG";
  if (m == "image/png") return "PNG";
  if (m == "image/gif") return "GIF";
  if (m == "image/bmp") return "BMP";
  if (m == "image/webp") return "WEBP";
  if (m == "image/svg+xml") return "SVG";
  return "JPEG";
}

// The media type of a data URI, for the same images.
std::string photo_mime(std::string_view mime) {
  // Going through photo_type settles aliases and unknown types the same way in both versions:
  // "image/jpg" becomes "image/jpeg". SVG needs its own line because its media type ends in
  // "+xml".
  const std::string type = photo_type(mime);
  if (type == "SVG") return "image/svg+xml";
  return "image/" + mime_parser::mail::ascii_lower_str(type);
}

// Only the PHOTO line is folded: 75 bytes, then CR LF, a blank and 74 bytes per continuation.
std::string fold_photo_line(const std::string& line) {
  if (line.size() <= 75) return line;
  std::string out;
  out.reserve(line.size() + (line.size() / 75 + 1) * 3);
  out.append(line, 0, 75);
  // The leading blank counts towards the 75 bytes, hence 74 of content: a 160-byte line becomes
  // 75, 74 and 11. Cutting by bytes splits no character, since an inline photo line is plain
  // ASCII.
  for (std::size_t at = 75; at < line.size(); at += 74) {
    out += "\r\n ";
    out.append(line, at, 74);
  }
  return out;
}

// Adds the blocks for one field. A Name matches no branch, because content_blocks has already
// written it.
void write_field(CardState& card, const fields::ContactFieldInput& field) {
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, fields::Phone>) {
          const std::string l = lower_label(f.label);
          card.emit(card.group(l, f.label_name, phone_type_param(l), &kPhoneKnown), "TEL", escape_text(f.number));
        } else if constexpr (std::is_same_v<T, fields::Email>) {
          const std::string l = lower_label(f.label);
          card.emit(card.group(l, f.label_name, type_param(l), nullptr), "EMAIL", escape_text(f.address));
        } else if constexpr (std::is_same_v<T, fields::Address>) {
          const std::string l = lower_label(f.label);
          auto g = card.group(l, f.label_name, type_param(l), nullptr);
          // Seven positions, the second (extended address) left empty. The separators stay even
          // for absent parts: a city alone gives ";;;Oslo;;;".
          card.emit(g, "ADR",
                    esc(f.pobox) + ";;" + esc(f.street) + ";" + esc(f.city) + ";" + esc(f.region) + ";" +
                        esc(f.postcode) + ";" + esc(f.country));
        } else if constexpr (std::is_same_v<T, fields::Im>) {
          const std::string l = lower_label(f.label);
          auto g = card.group(l, f.label_name, type_param(l), nullptr);
          const bool has_protocol = f.protocol && !f.protocol->empty();
          // The value is a URI, so it is not text-escaped: protocol "xmpp" and handle "ann" give
          // "xmpp:ann".
          card.emit(g, "IMPP", has_protocol ? *f.protocol + ":" + f.handle : f.handle);
        } else if constexpr (std::is_same_v<T, fields::Organization>) {
          std::string value;
          if (f.company && f.department) {
            value = escape_text(*f.company) + ";" + escape_text(*f.department);
          } else if (f.company) {
            value = escape_text(*f.company);
          } else if (f.department) {
            // The leading semicolon keeps the company's position empty, so "Sales" is not read as
            // the company.
            value = ";" + escape_text(*f.department);
          }
          if (!value.empty()) card.line("ORG:" + value);
          if (f.title && !f.title->empty()) card.line("TITLE:" + escape_text(*f.title));
        } else if constexpr (std::is_same_v<T, fields::EventDate>) {
          const std::string l = lower_label(f.label);
          // A card holds one BDAY (a server may refuse a second); a further birthday is a labelled date.
          if (l == "birthday" && !card.birthday_written) {
            card.line(date_line("BDAY", f.date, card.version));
            card.birthday_written = true;
          } else if (l == "anniversary" && !card.anniversary_written) {
            card.line(date_line("ANNIVERSARY", f.date, card.version));
            card.anniversary_written = true;
          } else {
            // The block holds both lines even when the label stays empty, as for a custom date
            // without a name.
            std::string label;
            if (l == "other") {
              label = "_$!<Other>!$_";
            } else if (l == "anniversary" || l == "birthday") {
              label = l;
            } else {
              label = ab_label_value(l, f.label_name).value_or("");
            }
            const std::string g = card.open_group();
            // The date goes in unescaped; the line-break pass in content_blocks still covers it.
            card.blocks.push_back({g + ".X-ABLabel:" + label, g + ".X-ABDate:" + f.date});
          }
        } else if constexpr (std::is_same_v<T, fields::Relation>) {
          const std::string l = lower_label(f.label);
          std::optional<std::string> label;
          if (no_label(l)) {
          } else if (l == "custom") {
            const std::string flat = without_line_breaks(f.label_name.value_or(""));
            auto trimmed = mime_parser::mail::trim_unicode_ws(flat);
            if (!trimmed.empty()) label = escape_text(trimmed);
          } else if (l == "other") {
            label = "other";
          } else {
            std::string word = l;
            // `l` is not empty here, since no_label took that case, so word[0] exists. "spouse"
            // becomes "_$!<Spouse>!$_", the marked form address books use for built-in labels.
            word[0] = ascii::to_upper(word[0]);
            label = "_$!<" + word + ">!$_";
          }
          if (label) {
            const std::string g = card.open_group();
            card.blocks.push_back(
                {g + ".X-ABRELATEDNAMES:" + escape_relation_name(f.name), g + ".X-ABLabel:" + *label});
          } else {
            card.line("X-ABRELATEDNAMES:" + escape_relation_name(f.name));
          }
        } else if constexpr (std::is_same_v<T, fields::Website>) {
          const std::string l = lower_label(f.label);
          if (l == "homepage") {
            card.line("URL;TYPE=website:" + f.url);
          } else {
            card.emit(card.group(l, f.label_name, type_param(l), &kWebsiteKnown), "URL", f.url);
          }
        } else if constexpr (std::is_same_v<T, fields::Note>) {
          if (!f.content.empty()) card.line("NOTE:" + escape_text(f.content));
        } else if constexpr (std::is_same_v<T, fields::Business>) {
          if (f.account_name && !f.account_name->empty()) {
            card.line("X-BUSINESS-ACCOUNT:" + escape_text(*f.account_name));
          }
          if (f.customer_id && !f.customer_id->empty()) {
            card.line("X-BUSINESS-CUSTOMER-ID:" + escape_text(*f.customer_id));
          }
          if (f.government_id && !f.government_id->empty()) {
            card.line("X-BUSINESS-GOVERNMENT-ID:" + escape_text(*f.government_id));
          }
        }
      },
      field);
}

}  // namespace

// One pass over the input, so an added backslash is not escaped again. A CR passes through; in
// content_blocks the later line-break pass drops it, while a newline has already become a visible
// "\n".
std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the lines between the card's envelope lines, without VERSION, PRODID or REV. The version
// changes only how dates and an inline photo are written.
std::vector<CardBlock> content_blocks(const CardContent& content, CardVersion version, int first_group) {
  CardState card;
  card.version = version;
  card.counter = first_group;
  card.line("UID:" + std::string(content.uid));
  card.line("FN:" + escape_text(content.display_name));
  const fields::Name* name = nullptr;
  // The first Name wins. Each miss assigns null, so `name` is null after the loop when there is
  // none.
  for (const auto& field : content.fields) {
    if ((name = std::get_if<fields::Name>(&field)) != nullptr) break;
  }
  if (name != nullptr) {
    // The order is fixed: family, given, middle, prefix, suffix.
    card.line("N:" + esc(name->last_name) + ";" + esc(name->first_name) + ";" + esc(name->middle_name) + ";" +
              esc(name->prefix) + ";" + esc(name->suffix));
    if (name->nickname && !name->nickname->empty()) card.line("NICKNAME:" + escape_text(*name->nickname));
    const std::pair<std::string_view, const Opt*> phonetics[] = {{"X-PHONETIC-FIRST-NAME:", &name->phonetic_first},
                                                                 {"X-PHONETIC-LAST-NAME:", &name->phonetic_last},
                                                                 {"X-PHONETIC-MIDDLE-NAME:", &name->phonetic_middle}};
    for (const auto& [property, value] : phonetics) {
      if (!*value) continue;
      auto trimmed = mime_parser::mail::trim_unicode_ws(**value);
      if (!trimmed.empty()) card.line(std::string(property) + escape_text(trimmed));
    }
  } else {
    // The display name is no family name: a reader would show it as one and a second writer join it twice.
    card.line("N:;;;;");
  }
  for (const auto& field : content.fields) write_field(card, field);
  // Not escaped, because the commas in the stored text separate the categories; escaping would
  // join "Friends,Work" into one.
  if (content.categories && !content.categories->empty()) card.line("CATEGORIES:" + *content.categories);
  // Catches values written without escaping, such as the UID, URLs and IM handles. It has to run
  // before the photo, whose folds are real line breaks.
  for (auto& block : card.blocks) {
    for (auto& line : block) line = without_line_breaks(line);
  }
  if (const auto& photo = content.photo) {
    if (const auto* inline_photo = std::get_if<InlinePhoto>(&*photo)) {
      const std::string data = db::base64::encode(inline_photo->bytes, true);
      // vCard 4.0 has no ENCODING parameter: an inline image is a data URI.
      card.line(fold_photo_line(version == CardVersion::v4
                                    ? "PHOTO:data:" + photo_mime(inline_photo->mime) + ";base64," + data
                                    : "PHOTO;ENCODING=b;TYPE=" + photo_type(inline_photo->mime) + ":" + data));
    } else {
      // Added after the pass above, so it strips its own breaks.
      card.line("PHOTO;VALUE=uri:" + without_line_breaks(std::get<UriPhoto>(*photo).url));
    }
  }
  // A member of a local is not moved by a plain return; without the move all lines would be
  // copied.
  return std::move(card.blocks);
}

std::string to_vcard(std::string_view uid, std::string_view display_name,
                     const std::vector<fields::ContactFieldInput>& fields, const std::optional<std::string>& categories,
                     const std::optional<VcardPhoto>& photo) {
  const auto blocks = content_blocks({uid, display_name, fields, categories, photo}, CardVersion::v3, 1);
  std::string out = "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Brimlet//Desktop//EN\r\n";
  // 11 is "END:VCARD" plus CR LF, and the 2 per line below is its CR LF, which matters with a
  // large photo.
  std::size_t total = out.size() + 11;
  for (const auto& block : blocks) {
    for (const auto& line : block) total += line.size() + 2;
  }
  out.reserve(total);
  for (const auto& block : blocks) {
    for (const auto& line : block) {
      out += line;
      out += "\r\n";
    }
  }
  out += "END:VCARD\r\n";
  return out;
}

}  // namespace brimlet::contacts::vcard
