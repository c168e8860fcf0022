#include "commands/mail/compose_grants.h"

#include <mutex>
#include <set>

#include "commands/mail/attachment_files.h"
#include "data_root/data_root.h"
#include "mail/inline/disk.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
namespace {

// "a//b/./c/" and "a/b/c" are one key; ".." stays a component of its own.
std::string key_of(const fs::path& path) {
  std::string key;
  const bool absolute = path.is_absolute();
  for (const auto& part : path.relative_path()) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    key += '/';
    key += text;
  }
  return absolute ? (key.empty() ? "/" : key) : "rel:" + key;
}

struct Grants {
  std::mutex mutex;
  std::set<std::string> keys;
};
Grants& grants() {
  static Grants g;
  return g;
}

}  // namespace

void grant_compose_paths(const fs::path& path) {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  g.keys.insert(key_of(path));
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (!ec) g.keys.insert(key_of(resolved));
}

bool is_compose_path_granted(const fs::path& path) {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  if (g.keys.empty()) return false;
  if (g.keys.contains(key_of(path))) return true;
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  return g.keys.contains(key_of(resolved));
}

bool is_under_attachments_root(const fs::path& resolved, const std::optional<fs::path>& data_root) {
  if (!data_root) return false;
  std::error_code ec;
  const fs::path root = fs::canonical(brimlet::mail::inline_images::attachments_root(*data_root), ec);
  if (ec) return false;
  return starts_with_components(resolved, root);
}

bool is_under_attachments_root(const fs::path& resolved) { return is_under_attachments_root(resolved, data_root::get()); }

void reset_compose_grants_for_tests() {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  g.keys.clear();
}

}  // namespace brimlet::commands::mail
