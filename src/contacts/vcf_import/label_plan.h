#pragma once
// The categories of cards imported into a Google book become labels: names that match a cached label map to it,
// the others are created once, and each contact gets the names of the labels its categories mapped to.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::contacts::vcf_import {

// Trimmed, ASCII letters lower-cased.
std::string label_key(std::string_view name);

struct LabelPlan {
  std::vector<std::string> to_create;
  std::map<std::string, std::string> resolved;  // label key -> label name
  void mark_resolved(std::string_view wanted, std::string label_name);
};

// `cached`: (resource name, name) in the cache's order.
LabelPlan plan_import_labels(const std::vector<std::string>& wanted,
                             const std::vector<std::pair<std::string, std::string>>& cached);

// The categories text written for one imported contact, or none.
std::optional<std::string> label_seed(const LabelPlan& plan, const std::optional<std::string>& categories);

}  // namespace brimlet::contacts::vcf_import
