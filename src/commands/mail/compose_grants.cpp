/*
 * Remembers, in memory and for the life of the process, which files the user or the program has
 * named, and answers whether a path is one of them. Paths become normalised keys, compared both as
 * passed and with links resolved. Three records are kept apart under one mutex: compose grants,
 * which last; save picks, which are used up one at a time; and files the program saved.
 * granted_source_file joins the compose grants with the attachments folder and the viewer's
 * allowlist to decide whether a source may be read.
 */
#include "commands/mail/compose_grants.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

#include "commands/mail/attachment_files.h"
#include "data_root/data_root.h"
#include "mail/eml_viewer/path_rule.h"
#include "mail/inline/disk.h"

namespace brimlet::commands::mail {
namespace fs = std::filesystem;
namespace {

// "a//b/./c/" and "a/b/c" are one key; ".." stays a component of its own.
std::string key_of(const fs::path& path) {
  // "/a//b/./c/" gives "/a/b/c" and "a/b" gives "rel:/a/b", so a relative path never equals an
  // absolute one. ".." is kept because dropping it with its parent could name another file when
  // that parent is a link.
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

// One answer of a save panel: the path as passed and, when it resolved then, its resolved form.
struct SavePick {
  std::string given;
  std::optional<std::string> resolved;
};

// The mutex guards all the other members. keys may hold two spellings of one file, while saved
// holds resolved ones only.
struct Grants {
  std::mutex mutex;
  std::set<std::string> keys;
  std::vector<SavePick> save_picks;
  std::set<std::string> saved;
};
Grants& grants() {
  static Grants g;
  return g;
}

void record_in(std::set<std::string> Grants::*set, const fs::path& path) {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  (g.*set).insert(key_of(path));
  std::error_code ec;
  // Fails for a file not yet created; then only the spelling given is known, and a later lookup
  // has to use it or resolve to it.
  const fs::path resolved = fs::canonical(path, ec);
  if (!ec) (g.*set).insert(key_of(resolved));
}

bool recorded_in(std::set<std::string> Grants::*set, const fs::path& path) {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  const auto& keys = g.*set;
  if (keys.empty()) return false;
  if (keys.contains(key_of(path))) return true;
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  return keys.contains(key_of(resolved));
}

}  // namespace

void grant_compose_paths(const fs::path& path) { record_in(&Grants::keys, path); }

bool is_compose_path_granted(const fs::path& path) { return recorded_in(&Grants::keys, path); }

namespace {

// The pick a path names (as passed, or the resolved form of either), searched with the lock held.
std::vector<SavePick>::iterator find_pick(Grants& g, const fs::path& path) {
  const std::string given = key_of(path);
  std::error_code ec;
  const fs::path resolved_path = fs::canonical(path, ec);
  const std::optional<std::string> resolved = ec ? std::nullopt : std::optional(key_of(resolved_path));
  // An empty resolved form matches nothing, so a pick made before its file existed is found by its
  // given key alone.
  return std::find_if(g.save_picks.begin(), g.save_picks.end(), [&](const SavePick& pick) {
    const bool as_passed = pick.given == given || pick.resolved == given;
    return as_passed || (resolved && (pick.given == *resolved || pick.resolved == *resolved));
  });
}

}  // namespace

void grant_save_path(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  SavePick pick{key_of(path), ec ? std::nullopt : std::optional(key_of(resolved))};
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  // A list, not a set: choosing the same path twice leaves two picks, and consume_save_grant
  // removes just one of them.
  g.save_picks.push_back(std::move(pick));
}

bool is_save_path_granted(const fs::path& path) {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  return find_pick(g, path) != g.save_picks.end();
}

void consume_save_grant(const fs::path& path) {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  // Search and removal share one lock, so two callers cannot both use up the same pick.
  if (auto pick = find_pick(g, path); pick != g.save_picks.end()) g.save_picks.erase(pick);
}

bool is_under_attachments_root(const fs::path& resolved, const std::optional<fs::path>& data_root) {
  if (!data_root) return false;
  std::error_code ec;
  // The root is resolved as well, since a canonical path would never match a root reached through
  // a link. Comparing whole components keeps a sibling such as "attachments2" out.
  const fs::path root = fs::canonical(brimlet::mail::inline_images::attachments_root(*data_root), ec);
  if (ec) return false;
  return starts_with_components(resolved, root);
}

bool is_under_attachments_root(const fs::path& resolved) { return is_under_attachments_root(resolved, data_root::get()); }

std::expected<fs::path, std::string> granted_source_file(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("empty path"));
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string("path holds a NUL"));
  const fs::path given{std::string(path)};
  std::error_code ec;
  const fs::path resolved = fs::canonical(given, ec);
  bool allowed = is_compose_path_granted(given) || (!ec && is_under_attachments_root(resolved));
  if (!allowed && !ec) {
    auto& handed_over = brimlet::mail::eml_viewer::external_eml_allowlist();
    // Must stay held across contains_locked, which relies on the caller having the lock.
    auto guard = handed_over.lock();
    allowed = handed_over.contains_locked(resolved);
  }
  // Decided before the file is looked at: a refusal reads the same whether or not something is there.
  if (!allowed) return std::unexpected(std::string("not a file the user chose"));
  if (ec) return std::unexpected(ec.message());
  if (!is_regular_file_at(resolved)) return std::unexpected(std::string("not a regular file"));
  return resolved;
}

void note_saved_file(const fs::path& path) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  // A path that does not resolve is silently not recorded, so callers note a file only after
  // writing it.
  if (ec) return;
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  g.saved.insert(key_of(resolved));
}

bool is_saved_file(const fs::path& path) {
  // canonical would stop at the NUL and might approve a shorter path than the string the caller
  // goes on to use.
  if (path.native().find('\0') != std::string::npos) return false;
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec) return false;
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  return g.saved.contains(key_of(resolved));
}

void reset_compose_grants_for_tests() {
  auto& g = grants();
  std::lock_guard lock(g.mutex);
  g.keys.clear();
  g.save_picks.clear();
  g.saved.clear();
}

}  // namespace brimlet::commands::mail
