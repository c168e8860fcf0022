#pragma once
// The vCard codec: one contact written as vCard 3.0 (with the "itemN.X-ABLabel" groups many address-book servers
// share for labels vCard has no TYPE for), an edit written into a stored card of any version, one card of 3.0, 4.0
// or older quoted-printable writers read into typed fields (never failing on content), and a file's text cut into
// one text per card.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contacts/fields.h"

namespace brimlet::contacts::vcard {

struct InlinePhoto {
  std::string_view bytes;
  std::string_view mime;
};
struct UriPhoto {
  std::string_view url;
};
using VcardPhoto = std::variant<InlinePhoto, UriPhoto>;

// A new card, in vCard 3.0.
std::string to_vcard(std::string_view uid, std::string_view display_name,
                     const std::vector<fields::ContactFieldInput>& fields, const std::optional<std::string>& categories,
                     const std::optional<VcardPhoto>& photo);

// An edit of the stored card `stored`, which another client may have written: a property of the contact whose
// reading the edit changed is written anew, in the card's own version; every other line stays as it was written
// (properties this program does not read, their parameters and groups, the card's VERSION and PRODID), and REV, if
// the card has one, moves to `now` when anything changed. A text that holds no card gives the new card.
std::string edit_vcard(std::string_view stored, std::string_view uid, std::string_view display_name,
                       const std::vector<fields::ContactFieldInput>& fields,
                       const std::optional<std::string>& categories, const std::optional<VcardPhoto>& photo,
                       std::chrono::system_clock::time_point now);

struct PhotoBytes {
  std::string bytes;
  std::string mime;
};

struct ParsedVCard {
  std::string uid;
  std::vector<fields::ContactFieldInput> fields;
  std::optional<std::string> display_name;
  std::optional<std::string> categories;
  std::optional<std::string> photo_url;
  std::optional<PhotoBytes> photo;
};

// Absent only when the text holds no "BEGIN:VCARD".
std::optional<ParsedVCard> parse_vcard_with_fallback_uid(std::string_view text,
                                                         const std::optional<std::string>& fallback_uid);

std::vector<std::string> split_vcards(std::string_view text);

// Pieces of the codec other parts and the tests use.
std::string escape_text(std::string_view text);
std::string unescape_text(std::string_view text);
std::vector<std::string> split_unescaped(std::string_view text);
std::string unfold_lines(std::string_view text);
bool params_has_quoted_printable(std::string_view params);
// A content line's parameter text cut at the semicolons outside double quotes, each part trimmed.
std::vector<std::string_view> split_params(std::string_view params);
// The position of a content line's first colon outside double quotes (a quoted parameter value may hold one): where
// its value starts. The first colon when the quotes do not close; npos without one.
std::size_t value_colon(std::string_view line);
std::optional<std::string> extract_first_type_raw(std::string_view params);
std::optional<PhotoBytes> parse_photo_data_url(std::string_view value);
std::string photo_mime_from_params(const std::vector<std::string>& types);

// The vCard TYPE lists (lower-cased) mapped to the stored label texts.
std::string phone_label_from_vcard_type(const std::vector<std::string>& types);
std::string email_label_from_vcard_type(const std::vector<std::string>& types);
std::string im_label_from_vcard_type(const std::vector<std::string>& types);
std::string website_label_from_vcard_type(const std::vector<std::string>& types);

}  // namespace brimlet::contacts::vcard
