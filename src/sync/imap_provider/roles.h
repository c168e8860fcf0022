#pragma once
// What a LIST entry says about a folder before it is stored: its role from the special-use attributes (or the
// INBOX name), and whether its parent was listed as well.
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace brimlet::sync::imap_provider {

// "sent", "drafts", "trash", "junk", "archive" or "inbox" from the first attribute that names one (tested in that
// order within an attribute), else "inbox" for a path equal to INBOX in any case, else nothing. No mailbox name
// other than INBOX is recognised: names differ by language and server, attributes do not.
std::optional<std::string> derive_folder_role(std::span<const std::string> attributes, std::string_view full_path);

// The path up to the last delimiter, when that delimiter is not the first character; nothing otherwise.
std::optional<std::string> parent_path(std::string_view full_path, const std::optional<std::string>& delimiter);

// False when the folder has a parent path that the listing does not contain: a child of an unlisted parent is
// left out of this pass.
bool parent_listed(std::string_view full_path, const std::optional<std::string>& delimiter,
                   const std::set<std::string, std::less<>>& listed_paths);

bool is_inbox_path(std::string_view full_path);

}  // namespace brimlet::sync::imap_provider
