#include "contacts/google_sync/batch_rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "json_input/json_input.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::google_sync {
namespace {

using nlohmann::json;
namespace tu = ::brimlet::mime_parser::mail;
constexpr std::string_view kBadRequestType = "type.googleapis.com/google.rpc.BadRequest";

std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(tu::trim_unicode_ws(*text)) : std::string();
}

std::optional<CompareKey> key_of_kind(const json& person, CompareKey::Kind kind) {
  switch (kind) {
    case CompareKey::Kind::Email: return email_key(person);
    case CompareKey::Kind::Name: return name_key(person);
    case CompareKey::Kind::Phone: return phone_key(person);
  }
  return std::nullopt;
}

// "resourceNames[<n>]" with n written as a plain decimal below `requested`.
std::optional<std::size_t> violation_index(const json& violation, std::size_t requested) {
  if (!violation.is_object()) return std::nullopt;
  const auto field = violation.find("field");
  if (field == violation.end() || !field->is_string()) return std::nullopt;
  const std::string& text = field->get_ref<const std::string&>();
  constexpr std::string_view kHead = "resourceNames[";
  if (!text.starts_with(kHead) || !text.ends_with(']')) return std::nullopt;
  const std::string digits = text.substr(kHead.size(), text.size() - kHead.size() - 1);
  if (digits.empty() || digits.size() > 18 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::size_t index = std::stoull(digits);
  if (std::to_string(index) != digits || index >= requested) return std::nullopt;
  return index;
}

}  // namespace

BatchPlan plan_create_batches(std::uint64_t n, std::uint64_t smallest, std::uint64_t largest) {
  smallest = std::max<std::uint64_t>(smallest, 1);
  largest = std::max<std::uint64_t>(largest, 1);
  BatchPlan plan;
  plan.end = n;
  std::uint64_t at = 0;
  while (n - at >= smallest) {
    const std::uint64_t stop = std::min(n, at + largest);
    plan.batches.emplace_back(at, stop);
    at = stop;
  }
  plan.tail = at;
  return plan;
}

std::int64_t batch_item_code(const json& item) {
  if (!item.is_object()) return 0;
  const auto status = item.find("status");
  if (status == item.end() || !status->is_object()) return 0;
  const auto code = status->find("code");
  if (code == status->end()) return 0;
  return json_input::signed_64(*code).value_or(0);
}

BatchItemOutcome classify_batch_item(const json& item) {
  using Kind = BatchItemOutcome::Kind;
  const std::int64_t code = batch_item_code(item);
  if (code == 3 || code == 9) return {Kind::Rejected};
  if (code == 8) return {Kind::Exhausted};
  if (code != 0 || !item.is_object()) return {Kind::Unknown};
  const auto person = item.find("person");
  if (person == item.end() || !person->is_object()) return {Kind::Unknown};
  const auto name = person->find("resourceName");
  if (name == person->end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return {Kind::Unknown};
  return {Kind::Created, &*person};
}

std::string_view outcome_name(BatchItemOutcome::Kind kind) {
  switch (kind) {
    case BatchItemOutcome::Kind::Created: return "Created";
    case BatchItemOutcome::Kind::Rejected: return "Rejected";
    case BatchItemOutcome::Kind::Exhausted: return "Exhausted";
    case BatchItemOutcome::Kind::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::optional<std::string> first_value(const json& person, std::string_view list, std::string_view field) {
  if (!person.is_object()) return std::nullopt;
  const auto entries = person.find(list);
  if (entries == person.end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const json& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  const auto value = first.find(field);
  if (value == first.end() || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<CompareKey> email_key(const json& person) {
  const std::string value = trimmed(first_value(person, "emailAddresses", "value"));
  if (value.empty()) return std::nullopt;
  return CompareKey{CompareKey::Kind::Email, tu::unicode_lower(value), {}};
}

std::optional<CompareKey> name_key(const json& person) {
  std::string given = trimmed(first_value(person, "names", "givenName"));
  std::string family = trimmed(first_value(person, "names", "familyName"));
  if (given.empty() && family.empty()) return std::nullopt;
  return CompareKey{CompareKey::Kind::Name, std::move(given), std::move(family)};
}

std::optional<CompareKey> phone_key(const json& person) {
  std::string digits;
  for (const char c : first_value(person, "phoneNumbers", "value").value_or("")) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits.empty()) return std::nullopt;
  return CompareKey{CompareKey::Kind::Phone, std::move(digits), {}};
}

Fingerprint full_fingerprint(const json& person) { return {email_key(person), name_key(person), phone_key(person)}; }

std::optional<CompareKey> primary_key(const json& person) {
  if (auto key = email_key(person)) return key;
  if (auto key = name_key(person)) return key;
  return phone_key(person);
}

bool verify_batch_created(const std::vector<std::optional<CompareKey>>& keys, std::size_t position) {
  if (position >= keys.size() || !keys[position]) return false;
  for (std::size_t j = 0; j < keys.size(); ++j) {
    if (j != position && keys[j] == keys[position]) return true;
  }
  return false;
}

CreateAnswerCheck check_create_answer(const std::vector<json>& bodies, const json& created) {
  CreateAnswerCheck check;
  const std::size_t n = bodies.size();
  if (!created.is_array() || created.size() != n) {
    check.held = true;
    return check;
  }
  std::vector<std::optional<CompareKey>> keys;
  for (const auto& body : bodies) keys.push_back(primary_key(body));
  const bool any_refused = std::any_of(created.begin(), created.end(), [](const json& item) { return batch_item_code(item) != 0; });
  if (any_refused) {
    for (std::size_t i = 0; i < n; ++i) {
      if (!keys[i] || verify_batch_created(keys, i)) {
        // A refused item whose request cannot be told apart from another: which row it was is a guess.
        check.held = true;
        return check;
      }
    }
  }
  check.verified.assign(n, false);
  bool unknown = false, refused = false;
  for (std::size_t i = 0; i < n; ++i) {
    const json& item = created[i];
    if (batch_item_code(item) != 0) {
      check.verified[i] = true;
      const auto kind = classify_batch_item(item).kind;
      unknown = unknown || kind == BatchItemOutcome::Kind::Unknown;
      refused = refused || kind == BatchItemOutcome::Kind::Rejected || kind == BatchItemOutcome::Kind::Exhausted;
      continue;
    }
    if (!keys[i]) continue;
    const json* person = nullptr;
    if (item.is_object()) {
      const auto found = item.find("person");
      if (found != item.end() && found->is_object()) person = &*found;
    }
    if (person == nullptr || key_of_kind(*person, keys[i]->kind) != keys[i]) {
      // The answer at this position belongs to another request (or to none): nothing of it can be trusted.
      check.held = true;
      check.verified.clear();
      return check;
    }
    if (!verify_batch_created(keys, i)) {
      check.verified[i] = true;
      continue;
    }
    const Fingerprint mine = full_fingerprint(bodies[i]);
    bool unique = full_fingerprint(*person) == mine;
    for (std::size_t j = 0; unique && j < n; ++j) unique = j == i || full_fingerprint(bodies[j]) != mine;
    check.verified[i] = unique;
  }
  check.mixed = unknown && refused;
  return check;
}

std::optional<std::vector<std::size_t>> read_delete_culprits(std::string_view body, std::size_t requested) {
  const json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  const auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return std::nullopt;
  const auto details = error->find("details");
  if (details == error->end() || !details->is_array()) return std::nullopt;
  std::vector<std::size_t> indices;
  for (const auto& detail : *details) {
    if (!detail.is_object()) continue;
    const auto type = detail.find("@type");
    if (type == detail.end() || !type->is_string() || type->get_ref<const std::string&>() != kBadRequestType) continue;
    const auto violations = detail.find("fieldViolations");
    if (violations == detail.end() || !violations->is_array()) return std::nullopt;
    for (const auto& violation : *violations) {
      const auto index = violation_index(violation, requested);
      if (!index) return std::nullopt;
      indices.push_back(*index);
    }
  }
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  if (indices.empty()) return std::nullopt;
  return indices;
}

}  // namespace brimlet::contacts::google_sync
