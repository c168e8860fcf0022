/*
 * Keeps a process-wide map from account id to active folder id and turns a folder catalogue into a
 * synchronisation order. get and set share the map under one mutex and copy strings in and out, so
 * no caller holds a reference into it. plan_folder_order does not read the map: the caller passes
 * the active id in.
 */
#include "ascii/ascii.h"
#include "sync/active_folder.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace brimlet::sync::active_folder {
namespace {

struct Table {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> map;
};

Table& table() {
  // Never deleted, so calls made during static destruction still find a live table.
  static auto* t = new Table();
  return *t;
}

}  // namespace

std::optional<std::string> get(std::string_view account_id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.map.find(std::string(account_id));
  if (it == t.map.end()) return std::nullopt;
  return it->second;
}

void set(std::string_view account_id, std::optional<std::string> folder_id) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  if (folder_id) {
    t.map[std::string(account_id)] = std::move(*folder_id);
  } else {
    t.map.erase(std::string(account_id));
  }
}

bool is_inbox(const Folder& folder) {
  return ascii::ieq(folder.name, "INBOX");
}

FolderPlan plan_folder_order(const std::vector<Folder>& catalogue, const std::optional<std::string>& active_id) {
  FolderPlan plan;
  const Folder* active = nullptr;
  if (active_id) {
    auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const Folder& f) { return f.id == *active_id; });
    // An id that is not in the catalogue leaves `active` null too, and the INBOX-first plan below
    // applies.
    if (it != catalogue.end() && !is_inbox(*it) && !it->is_local) active = &*it;
  }
  if (active) {
    plan.first.push_back(*active);
    plan.active_priority = true;
    // Two passes put INBOX folders at the head of the rest while keeping catalogue order within
    // each group.
    for (const auto& f : catalogue)
      if (&f != active && is_inbox(f)) plan.rest.push_back(f);
    for (const auto& f : catalogue)
      if (&f != active && !is_inbox(f)) plan.rest.push_back(f);
    return plan;
  }
  for (const auto& f : catalogue) (is_inbox(f) ? plan.first : plan.rest).push_back(f);
  return plan;
}

}  // namespace brimlet::sync::active_folder
