/*
 * Turns JSON request arguments into typed list and label records, and enum values back into words
 * for queries and logs. The from_json overloads are found by nlohmann's get<T>() through
 * argument-dependent lookup, so they must stay in the namespace of their types. Records call the
 * field readers, these call get<T>(), and that leads back to the enum overloads, which share one
 * table lookup. A bad value at any depth throws out of the whole decode.
 */
#include "mail/storage/list_models.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

#include "mail/storage/json_fields.h"

namespace brimlet::mail::models {
namespace {

using nlohmann::json;
using json_fields::read_optional;
using json_fields::read_required;
using json_fields::refuse;
using json_fields::require_object;

// Matching is exact and case-sensitive, so "Date" is refused where "date" is accepted. Null is
// refused as well, as it is not a string.
template <typename E, std::size_t N>
E read_word(const json& in, const std::array<std::pair<std::string_view, E>, N>& words, std::string_view kind) {
  if (!in.is_string()) refuse(std::string(kind) + " must be a string");
  const auto& text = in.get_ref<const std::string&>();
  for (const auto& [word, value] : words)
    if (text == word) return value;
  // Reached only when no word matched. The text lists the choices in table order, for example
  // "asc, desc" for a direction. No return follows, since refuse never returns.
  std::string allowed;
  for (const auto& [word, value] : words) allowed += (allowed.empty() ? "" : ", ") + std::string(word);
  refuse("unknown " + std::string(kind) + " `" + text + "`, expected one of " + allowed);
}

}  // namespace

// The words are the same ones from_json accepts for this type; a new enumerator needs an entry in
// both places.
std::string_view folder_type_word(HiddenThreadType type) noexcept {
  switch (type) {
    case HiddenThreadType::sent: return "sent";
    case HiddenThreadType::trash: return "trash";
    case HiddenThreadType::archive: return "archive";
    case HiddenThreadType::junk: return "junk";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "";
}

std::string_view log_name(ListSortKey key) noexcept {
  switch (key) {
    case ListSortKey::date: return "Date";
    case ListSortKey::from: return "From";
    case ListSortKey::size: return "Size";
  }
  return "";
}

std::string_view log_name(ListSortDirection direction) noexcept {
  return direction == ListSortDirection::asc ? "Asc" : "Desc";
}

// The words are camel case where they have two parts ("toMe"), unlike the snake_case keys of the
// records.
void from_json(const json& in, ListFilter& out) {
  static constexpr std::array<std::pair<std::string_view, ListFilter>, 4> kWords{{{"unread", ListFilter::unread},
                                                                                  {"toMe", ListFilter::to_me},
                                                                                  {"importance", ListFilter::importance},
                                                                                  {"attachment", ListFilter::attachment}}};
  out = read_word(in, kWords, "list filter");
}

void from_json(const json& in, ListSortKey& out) {
  static constexpr std::array<std::pair<std::string_view, ListSortKey>, 3> kWords{
      {{"date", ListSortKey::date}, {"from", ListSortKey::from}, {"size", ListSortKey::size}}};
  out = read_word(in, kWords, "sort key");
}

void from_json(const json& in, ListSortDirection& out) {
  static constexpr std::array<std::pair<std::string_view, ListSortDirection>, 2> kWords{
      {{"asc", ListSortDirection::asc}, {"desc", ListSortDirection::desc}}};
  out = read_word(in, kWords, "sort direction");
}

void from_json(const json& in, HiddenThreadType& out) {
  static constexpr std::array<std::pair<std::string_view, HiddenThreadType>, 4> kWords{
      {{"sent", HiddenThreadType::sent},
       {"trash", HiddenThreadType::trash},
       {"archive", HiddenThreadType::archive},
       {"junk", HiddenThreadType::junk}}};
  out = read_word(in, kWords, "hidden thread type");
}

// Both keys are required once a sort is given: {"type":"size"} alone is refused and does not fall
// back to the default direction.
void from_json(const json& in, ListSort& out) {
  require_object(in, "sort");
  out.key = read_required<ListSortKey>(in, "type");
  out.direction = read_required<ListSortDirection>(in, "direction");
}

void from_json(const json& in, ListMessagesRequest& out) {
  require_object(in, "request");
  // Filled apart and moved at the end, so a refusal halfway leaves the caller's record untouched.
  ListMessagesRequest request;
  request.folder_id = read_required<std::string>(in, "folder_id");
  // Only the form is checked here: 0 or -5 decodes, and clamp_per_page is what brings a page size
  // into range.
  request.per_page = json_fields::read_required_int64(in, "per_page");
  // An absent or null key leaves the field without a value, while an empty array gives a present,
  // empty list. Code that reads these fields can tell the two apart.
  read_optional(in, "before_date", request.before_date);
  read_optional(in, "account_id", request.account_id);
  read_optional(in, "account_ids", request.account_ids);
  read_optional(in, "before_message_id", request.before_message_id);
  read_optional(in, "retain_ids", request.retain_ids);
  read_optional(in, "gmail_categories", request.gmail_categories);
  read_optional(in, "filters", request.filters);
  read_optional(in, "sort", request.sort);
  read_optional(in, "before_sort_key", request.before_sort_key);
  read_optional(in, "hidden_thread_types", request.hidden_thread_types);
  out = std::move(request);
}

// The label list must be present but may be empty; null is refused for either field.
void from_json(const json& in, MessageLabelAssignment& out) {
  require_object(in, "label assignment");
  out.message_id = read_required<std::string>(in, "message_id");
  out.label_folder_ids = read_required<std::vector<std::string>>(in, "label_folder_ids");
}

}  // namespace brimlet::mail::models
