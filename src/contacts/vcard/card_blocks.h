#pragma once
// The lines the writer makes of a contact, cut into blocks of one property each (with its group's label line), so
// that an edit of a stored card can tell which properties it changes.
#include <string>
#include <string_view>
#include <vector>

#include "contacts/vcard/vcard.h"

namespace brimlet::contacts::vcard {

enum class CardVersion { v3, v4 };

struct CardContent {
  std::string_view uid, display_name;
  const std::vector<fields::ContactFieldInput>& fields;
  const std::optional<std::string>& categories;
  const std::optional<VcardPhoto>& photo;
};

using CardBlock = std::vector<std::string>;

// UID, FN, the name block, the fields, CATEGORIES and PHOTO in the order of a new card, each line without its line
// break; groups are numbered from `first_group` on.
std::vector<CardBlock> content_blocks(const CardContent& content, CardVersion version, int first_group);

}  // namespace brimlet::contacts::vcard
