#include "sync/imap_provider/roles.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ascii/ascii.h"

namespace brimlet::sync::imap_provider {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRoleWords{{
    {"sent", "sent"},
    {"drafts", "drafts"},
    {"trash", "trash"},
    {"junk", "junk"},
    {"archive", "archive"},
    {"inbox", "inbox"},
}};

}  // namespace

bool is_inbox_path(std::string_view full_path) { return ascii::lower(full_path) == "inbox"; }

std::optional<std::string> derive_folder_role(std::span<const std::string> attributes, std::string_view full_path) {
  for (const auto& attribute : attributes) {
    const std::string lower = ascii::lower(attribute);
    for (const auto& [word, role] : kRoleWords) {
      if (lower.find(word) != std::string::npos) return std::string(role);
    }
  }
  if (is_inbox_path(full_path)) return std::string("inbox");
  return std::nullopt;
}

std::optional<std::string> parent_path(std::string_view full_path, const std::optional<std::string>& delimiter) {
  if (!delimiter || delimiter->empty()) return std::nullopt;
  const auto at = full_path.rfind(*delimiter);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  return std::string(full_path.substr(0, at));
}

bool parent_listed(std::string_view full_path, const std::optional<std::string>& delimiter,
                   const std::set<std::string, std::less<>>& listed_paths) {
  auto parent = parent_path(full_path, delimiter);
  return !parent || listed_paths.contains(*parent);
}

}  // namespace brimlet::sync::imap_provider
