/*
 * Maps a system label id to its folder kind through a fixed table, upper-casing the id first so
 * that "Inbox" and "INBOX" both give "inbox". The ids in the table must therefore stay in upper
 * case.
 */
#include "gmail/label_kinds.h"

#include <array>
#include <utility>

#include "ascii/ascii.h"

namespace brimlet::gmail::labels {

std::optional<std::string> system_folder_type(std::string_view label_id) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kKinds{{
      {"INBOX", "inbox"},
      {"SENT", "sent"},
      {"DRAFT", "drafts"},
      {"TRASH", "trash"},
      {"SPAM", "junk"},
      {"IMPORTANT", "important"},
      {"CATEGORY_SOCIAL", "category_social"},
      {"CATEGORY_PROMOTIONS", "category_promotions"},
      {"CATEGORY_UPDATES", "category_updates"},
      {"CATEGORY_FORUMS", "category_forums"},
  }};
  const std::string upper = ascii::upper(label_id);
  for (const auto& [id, kind] : kKinds)
    if (upper == id) return std::string(kind);
  return std::nullopt;
}

}  // namespace brimlet::gmail::labels
