/*
 * Decides which label each category name stands for and writes a contact's category text from
 * that. The plan has two phases: plan_import_labels resolves names against the cache and queues
 * the rest, then mark_resolved must record each created label before label_seed runs, because
 * label_seed drops names that are not resolved.
 */
#include "contacts/vcf_import/label_plan.h"

#include <algorithm>
#include <set>

#include "contacts/categories.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::vcf_import {
namespace {
namespace tu = mime_parser::mail;
}  // namespace

std::string label_key(std::string_view name) { return tu::ascii_lower_str(tu::trim_unicode_ws(name)); }

void LabelPlan::mark_resolved(std::string_view wanted, std::string label_name) {
  resolved[label_key(wanted)] = std::move(label_name);
}

LabelPlan plan_import_labels(const std::vector<std::string>& wanted,
                             const std::vector<std::pair<std::string, std::string>>& cached) {
  std::map<std::string, std::string> by_key;
  // Two cached names with the same key leave the later one in the map.
  for (const auto& [resource, name] : cached) by_key[label_key(name)] = name;
  LabelPlan plan;
  std::set<std::string> planned;
  for (const auto& name : wanted) {
    const std::string trimmed(tu::trim_unicode_ws(name));
    if (trimmed.empty()) continue;
    const std::string key = label_key(trimmed);
    // These two keys are neither resolved nor queued, even when the cache holds them.
    if (key == "mycontacts" || key == "starred") continue;
    if (auto hit = by_key.find(key); hit != by_key.end()) {
      plan.resolved[key] = hit->second;
      continue;
    }
    // The first spelling wins: "Friends" then "friends " queues only "Friends".
    if (planned.insert(key).second) plan.to_create.push_back(trimmed);
  }
  return plan;
}

std::optional<std::string> label_seed(const LabelPlan& plan, const std::optional<std::string>& categories) {
  std::vector<std::string> names;
  for (const auto& name : categories::split_categories(categories)) {
    auto hit = plan.resolved.find(label_key(name));
    if (hit == plan.resolved.end()) continue;
    const std::string trimmed(tu::trim_unicode_ws(hit->second));
    if (!trimmed.empty()) names.push_back(trimmed);
  }
  if (names.empty()) return std::nullopt;
  // Sorting puts equal names side by side, which unique needs; two categories may resolve to one
  // label.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ',';
    out += categories::escape_category(n);
  }
  return out;
}

}  // namespace brimlet::contacts::vcf_import
