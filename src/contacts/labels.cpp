/*
 * Translates label texts to enumeration values and back through one constant table per
 * enumeration. Parsing lowers the text and returns the index of the first matching row as the enum
 * value; as_str and json_name use the value as an index into the same table. Row order must
 * therefore equal the declaration order in the header, and a swapped pair would compile yet
 * silently relabel contacts.
 */
#include "contacts/labels.h"

#include <array>
#include <cstddef>
#include <string>

#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::labels {
namespace {

// One value: its name, its stored text and the further texts it accepts besides the stored one.
struct LabelRow {
  std::string_view name;
  // Has to be lower case, since the lowered input is compared with it directly.
  std::string_view stored;
  std::string_view also;  // one more accepted text, or empty
};

// "CELL" is lowered to "cell", matches the extra text of row 0 and becomes Mobile, which is stored
// as "mobile". An empty text matches the stored text of the last row and becomes NoLabel.
constexpr std::array<LabelRow, 12> kPhone{{{"Mobile", "mobile", "cell"}, {"Home", "home", ""}, {"Work", "work", ""},
                                           {"Assistant", "assistant", ""}, {"Pager", "pager", ""},
                                           {"Company", "company", ""}, {"Car", "car", ""}, {"Radio", "radio", ""},
                                           {"Fax", "fax", ""}, {"Other", "other", ""}, {"Custom", "custom", ""},
                                           {"NoLabel", "", "nolabel"}}};
constexpr std::array<LabelRow, 5> kEmail{{{"Home", "home", ""}, {"Work", "work", ""}, {"Other", "other", ""},
                                          {"Custom", "custom", ""}, {"NoLabel", "", "nolabel"}}};
// The im enumeration has no value for an absent label: the empty text and "nolabel" are Other.
constexpr std::array<LabelRow, 4> kIm{
    {{"Home", "home", ""}, {"Work", "work", ""}, {"Other", "other", "nolabel"}, {"Custom", "custom", ""}}};
constexpr std::array<LabelRow, 5> kEventDate{{{"Birthday", "birthday", "bday"}, {"Anniversary", "anniversary", ""},
                                              {"Other", "other", ""}, {"Custom", "custom", ""},
                                              {"NoLabel", "", "nolabel"}}};
constexpr std::array<LabelRow, 17> kRelation{
    {{"Manager", "manager", ""}, {"Assistant", "assistant", ""}, {"Spouse", "spouse", ""}, {"Mother", "mother", ""},
     {"Father", "father", ""}, {"Child", "child", ""}, {"Friend", "friend", ""}, {"Partner", "partner", ""},
     {"Parent", "parent", ""}, {"Brother", "brother", ""}, {"Sister", "sister", ""}, {"Relative", "relative", ""},
     {"ReferredBy", "referredby", ""}, {"DomesticPartner", "domesticpartner", ""}, {"Other", "other", ""},
     {"Custom", "custom", ""}, {"NoLabel", "", "nolabel"}}};
// "home" is accepted for HomePage but comes back as "homepage", so a parse followed by as_str
// settles on one spelling.
constexpr std::array<LabelRow, 13> kWebsite{
    {{"HomePage", "homepage", "home"}, {"LinkedIn", "linkedin", ""}, {"Blog", "blog", ""},
     {"Profile", "profile", ""}, {"Facebook", "facebook", ""}, {"Twitter", "twitter", ""},
     {"Instagram", "instagram", ""}, {"GitHub", "github", ""}, {"Skype", "skype", ""},
     {"WhatsApp", "whatsapp", ""}, {"Other", "other", ""}, {"Custom", "custom", ""}, {"NoLabel", "", "nolabel"}}};

template <typename E, std::size_t N>
E parse_label(const std::array<LabelRow, N>& rows, std::string_view text, E other) {
  const std::string lowered = mime_parser::mail::unicode_lower(text);
  for (std::size_t i = 0; i < N; ++i) {
    const auto& row = rows[i];
    // The check for an empty extra text matters: without it an empty phone label would match Home,
    // the first row with no extra text, before reaching NoLabel. Input is not trimmed, so " home"
    // falls through to other.
    if (lowered == row.stored || (!row.also.empty() && lowered == row.also)) return static_cast<E>(i);
  }
  return other;
}

// The im table accepts the empty text as Other too.
ImLabel parse_im(std::string_view text) {
  if (text.empty()) return ImLabel::Other;
  return parse_label(kIm, text, ImLabel::Other);
}

}  // namespace

PhoneLabel phone_from_str(std::string_view text) { return parse_label(kPhone, text, PhoneLabel::Other); }
EmailLabel email_from_str(std::string_view text) { return parse_label(kEmail, text, EmailLabel::Other); }
ImLabel im_from_str(std::string_view text) { return parse_im(text); }
EventDateLabel event_date_from_str(std::string_view text) {
  return parse_label(kEventDate, text, EventDateLabel::Other);
}
RelationLabel relation_from_str(std::string_view text) { return parse_label(kRelation, text, RelationLabel::Other); }
WebsiteLabel website_from_str(std::string_view text) { return parse_label(kWebsite, text, WebsiteLabel::Other); }

// The index is not checked, so the value must be a declared enumerator. The returned view points
// into constant text and stays valid for the whole run.
std::string_view as_str(PhoneLabel v) { return kPhone[static_cast<std::size_t>(v)].stored; }
std::string_view as_str(EmailLabel v) { return kEmail[static_cast<std::size_t>(v)].stored; }
std::string_view as_str(ImLabel v) { return kIm[static_cast<std::size_t>(v)].stored; }
std::string_view as_str(EventDateLabel v) { return kEventDate[static_cast<std::size_t>(v)].stored; }
std::string_view as_str(RelationLabel v) { return kRelation[static_cast<std::size_t>(v)].stored; }
std::string_view as_str(WebsiteLabel v) { return kWebsite[static_cast<std::size_t>(v)].stored; }

// Differs from as_str in more than case: NoLabel gives "NoLabel" here and an empty text there.
std::string_view json_name(PhoneLabel v) { return kPhone[static_cast<std::size_t>(v)].name; }
std::string_view json_name(EmailLabel v) { return kEmail[static_cast<std::size_t>(v)].name; }
std::string_view json_name(ImLabel v) { return kIm[static_cast<std::size_t>(v)].name; }
std::string_view json_name(EventDateLabel v) { return kEventDate[static_cast<std::size_t>(v)].name; }
std::string_view json_name(RelationLabel v) { return kRelation[static_cast<std::size_t>(v)].name; }
std::string_view json_name(WebsiteLabel v) { return kWebsite[static_cast<std::size_t>(v)].name; }

}  // namespace brimlet::contacts::labels
