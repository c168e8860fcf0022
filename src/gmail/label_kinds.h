#pragma once
// The folder kind of a Gmail system label: the labels that hold mail the way a mail folder of that kind does.
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::gmail::labels {

// "inbox", "sent", "drafts", "trash", "junk", "important" or one of the four categories, for the label id in any
// ASCII case; none for every other id (user labels, UNREAD, STARRED, CHAT, CATEGORY_PERSONAL, ...).
std::optional<std::string> system_folder_type(std::string_view label_id);

}  // namespace brimlet::gmail::labels
