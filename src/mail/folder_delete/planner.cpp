#include "mail/folder_delete/planner.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "ascii/ascii.h"

namespace brimlet::mail::folder_delete {
namespace {

std::size_t scalar_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

bool one_character(const std::optional<std::string>& delimiter) {
  return !delimiter || scalar_count(*delimiter) == 1;
}

// Special-use folders must not vanish with a parent: the attribute texts of the listing name them.
bool special_use(const std::vector<std::string>& attributes) {
  static constexpr std::string_view kWords[] = {"sent", "drafts", "trash", "junk",
                                                "archive", "all", "flagged", "important"};
  for (const auto& attribute : attributes) {
    const std::string lower = ascii::lower(attribute);
    for (auto word : kWords) {
      if (lower.find(word) != std::string::npos) return true;
    }
  }
  return false;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

error::IpcError refusal(std::string detail) {
  return error::IpcError::validation_with_detail(std::string(kDeleteFailed), std::move(detail));
}

std::string debug_name(std::string_view name) { return fmt::format("{:?}", name); }

bool within(std::string_view path, std::string_view root, const std::optional<std::string>& delimiter) {
  if (path == root) return true;
  if (!delimiter || delimiter->empty()) return false;
  return path.starts_with(root) && path.substr(root.size()).starts_with(*delimiter);
}

bool protected_path(std::string_view path) {
  return ascii::ieq(path, "INBOX") || (path.size() >= 10 && path.starts_with("__local__:"));
}

std::expected<void, error::IpcError> validate_list(std::span<const ImapFolder> entries) {
  bool inbox = std::any_of(entries.begin(), entries.end(),
                           [](const ImapFolder& f) { return ascii::ieq(f.full_path, "INBOX"); });
  if (!inbox) return std::unexpected(refusal("LIST missing INBOX"));
  std::set<std::string_view> seen;
  for (const auto& entry : entries) {
    if (entry.full_path.empty() || !one_character(entry.delimiter)) {
      return std::unexpected(refusal("Malformed LIST response: " + debug_name(entry.full_path)));
    }
    if (!seen.insert(entry.full_path).second) {
      return std::unexpected(refusal("Malformed LIST response: duplicate " + debug_name(entry.full_path)));
    }
  }
  return {};
}

std::expected<std::vector<std::string>, error::IpcError> plan(const Folder& target, std::span<const Folder> rows,
                                                              std::span<const ImapFolder> entries) {
  if (auto valid = validate_list(entries); !valid) return std::unexpected(valid.error());

  std::optional<std::string> delimiter = target.delimiter;
  for (const auto& entry : entries) {
    if (entry.full_path == target.full_path) {
      delimiter = entry.delimiter;
      break;
    }
  }
  if (!one_character(delimiter)) return std::unexpected(refusal("Invalid folder delimiter"));

  std::set<std::string> members;
  for (const auto& row : rows) {
    if (row.account_id != target.account_id || !within(row.full_path, target.full_path, delimiter)) continue;
    if (row.is_local || row.folder_type || protected_path(row.full_path)) {
      return std::unexpected(refusal("Protected local folder: " + row.full_path));
    }
    members.insert(row.full_path);
  }
  for (const auto& entry : entries) {
    if (!within(entry.full_path, target.full_path, delimiter)) continue;
    if (protected_path(entry.full_path) || special_use(entry.flags)) {
      return std::unexpected(refusal("Protected server folder: " + entry.full_path));
    }
    if (entry.delimiter != delimiter) return std::unexpected(refusal("Inconsistent subtree delimiter"));
    members.insert(entry.full_path);
  }

  std::vector<std::string> ordered(members.begin(), members.end());  // ascending bytes
  if (delimiter) {
    std::stable_sort(ordered.begin(), ordered.end(), [&](const std::string& a, const std::string& b) {
      return occurrences(a, *delimiter) > occurrences(b, *delimiter);
    });
  }
  return ordered;
}

}  // namespace brimlet::mail::folder_delete
