/*
 * Turns the JSON of a search call into request structs, and answers the questions later steps ask
 * of them: which filters are active and which accounts are meant. Decoding runs from the request
 * object down to its filters, refusing wrong types on the way. Blankness is decided in one place,
 * trim, which the list and filter checks build on, so white space alone never counts as a filter
 * value.
 */
#include "mail/search/request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "json_input/json_input.h"
#include "mail/storage/json_fields.h"

namespace brimlet::mail::search {
namespace {

using nlohmann::json;
using json_fields::read_optional;
using json_fields::read_required;
using json_fields::refuse;
using json_fields::require_object;

// An absent key and an explicit null both leave out untouched; any other value must fit the signed
// 64-bit range or the request is refused.
void read_optional_integer(const json& in, std::string_view key, std::optional<std::int64_t>& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return;
  if (auto read = json_input::signed_64(*it)) {
    out = *read;
    return;
  }
  refuse("`" + std::string(key) + "` must be a whole number in the signed 64-bit range");
}

bool is_unicode_space(UChar32 c) { return u_isUWhiteSpace(c); }

}  // namespace

// Walks inward from both ends by whole code points, so a multi-byte space such as U+3000 is
// removed and no character is cut in half. ICU yields a negative c for ill-formed UTF-8, which
// stops the walk and keeps those bytes.
std::string trim(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < length) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !is_unicode_space(c)) break;
    begin = next;
  }
  int32_t end = length;
  // Stopping at begin keeps the backward walk out of the prefix already dropped; for all-space
  // text begin equals length and the result is empty.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !is_unicode_space(c)) break;
    end = prev;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// A missing list, an empty one and one holding only blank entries all count as blank.
bool blank_list(const std::optional<std::vector<std::string>>& list) {
  if (!list) return true;
  for (const auto& entry : *list)
    if (!is_blank(entry)) return false;
  return true;
}

// Order and duplicates are kept: {" a ", "", "a"} becomes {"a", "a"}, while {" "} becomes nullopt.
std::optional<std::vector<std::string>> SearchFilters::non_blank(const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& entry : *list)
    if (auto trimmed = trim(entry); !trimmed.empty()) out.push_back(std::move(trimmed));
  if (out.empty()) return std::nullopt;
  return out;
}

// Flags count only when true, so has_attachments set to false is the same as unset, as is a
// read_status of all.
bool SearchFilters::is_empty_for_axis(bool has_folder) const {
  if (date_before && !is_blank(*date_before)) return false;
  if (date_after && !is_blank(*date_after)) return false;
  if (has_attachments.value_or(false)) return false;
  if (read_status && *read_status != ReadStatus::all) return false;
  if (is_flagged.value_or(false)) return false;
  if (to_me.value_or(false)) return false;
  if (priority_high.value_or(false)) return false;
  if (!has_folder && !blank_list(folder_ids)) return false;
  if (!blank_list(from)) return false;
  if (!blank_list(to)) return false;
  if (subject && !is_blank(*subject)) return false;
  return true;
}

// An empty account_ids list falls back to the single account_id. A list of one entry is still
// Merged, and account_id is then ignored.
SearchAccountScope SearchAccountScope::from(const SearchThreadRequest& request) {
  if (request.account_ids && !request.account_ids->empty()) return {Merged{*request.account_ids}};
  return {Single{request.account_id}};
}

std::vector<std::string> SearchAccountScope::accounts() const {
  if (auto* single = std::get_if<Single>(&value)) return {single->account_id};
  return std::get<Merged>(value).account_ids;
}

std::string SearchAccountScope::debug() const {
  if (auto* single = std::get_if<Single>(&value)) return fmt::format("Single({})", json(single->account_id).dump());
  std::string list;
  // Dumping each id as JSON adds the quotes and escapes; even an empty id yields two quotes, so
  // list is empty only before the first entry and the separators fall right.
  for (const auto& id : std::get<Merged>(value).account_ids) list += (list.empty() ? "" : ", ") + json(id).dump();
  return "Merged([" + list + "])";
}

void from_json(const json& in, ReadStatus& out) {
  if (!in.is_string()) refuse("read_status must be a string");
  const auto& text = in.get_ref<const std::string&>();
  // The match is exact and case-sensitive, so "Read" is refused.
  if (text == "all") out = ReadStatus::all;
  else if (text == "read") out = ReadStatus::read;
  else if (text == "unread") out = ReadStatus::unread;
  else refuse("unknown read_status `" + text + "`, expected one of all, read, unread");
}

void from_json(const json& in, SearchFilters& out) {
  require_object(in, "filters");
  // Filled locally and moved out at the end, so a refusal half-way leaves out unchanged and a
  // success leaves no old field behind.
  SearchFilters f;
  read_optional(in, "date_before", f.date_before);
  read_optional(in, "date_after", f.date_after);
  read_optional(in, "has_attachments", f.has_attachments);
  read_optional(in, "read_status", f.read_status);
  read_optional(in, "is_flagged", f.is_flagged);
  read_optional(in, "folder_ids", f.folder_ids);
  read_optional(in, "from", f.from);
  read_optional(in, "to", f.to);
  read_optional(in, "subject", f.subject);
  read_optional(in, "to_me", f.to_me);
  read_optional(in, "priority_high", f.priority_high);
  out = std::move(f);
}

void from_json(const json& in, SearchThreadRequest& out) {
  require_object(in, "request");
  SearchThreadRequest r;
  // Only query and account_id are required; account_id must be present even when account_ids will
  // decide the scope.
  r.query = read_required<std::string>(in, "query");
  r.account_id = read_required<std::string>(in, "account_id");
  read_optional(in, "account_ids", r.account_ids);
  read_optional(in, "folder_id", r.folder_id);
  read_optional(in, "filters", r.filters);
  read_optional(in, "server_match_ids", r.server_match_ids);
  read_optional_integer(in, "limit", r.limit);
  read_optional(in, "before_date", r.before_date);
  read_optional(in, "before_thread_id", r.before_thread_id);
  out = std::move(r);
}

}  // namespace brimlet::mail::search
