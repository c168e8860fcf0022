#pragma once
// The shared address book's records as they travel between the service, the local cache and the web UI.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brimlet::shared_contacts::models {

struct MainContext {
  std::string account_id;
  std::string email;
  std::string workspace_id;  // decimal text; empty when the applied configuration names none
};

struct SharedContactListItem {
  std::string id;
  std::optional<std::string> display_name, primary_email, primary_phone, organization, avatar_url;
  bool favorite = false, ai = false, recent = false, deleted = false;
  bool operator==(const SharedContactListItem&) const = default;
};

struct SharedContactLite {
  std::string id;
  std::optional<std::string> display_name, avatar_url;
};

struct SharedContactEmail {
  std::optional<std::string> type;
  std::string email;
  bool primary = false;
};

struct SharedContactPhone {
  std::optional<std::string> type;
  std::string number;
  bool primary = false;
};

struct SharedContactOrganization {
  std::optional<std::string> company, department, job_title, office;
};

struct SharedContactCategoryRef {
  std::int64_t id = 0;
  std::optional<std::string> name, color;
};

struct SharedContactDetail {
  std::string id;
  std::optional<std::string> display_name;
  std::vector<SharedContactEmail> emails;
  std::vector<SharedContactPhone> phones;
  std::optional<SharedContactOrganization> organization;
  std::optional<std::string> avatar_url;
  bool favorite = false, ai = false, recent = false, deleted = false;
  std::vector<SharedContactCategoryRef> categories;
  std::string raw_json;
};

struct SharedContactCounts {
  std::int64_t total = 0, ai = 0, favorite = 0, trash = 0;
  bool operator==(const SharedContactCounts&) const = default;
};

enum class SharedContactSection { all, ai_contacts, my_favorites, recycle_bin, category };

struct SharedContactListParams {
  SharedContactSection section = SharedContactSection::all;
  std::optional<std::int64_t> category_id;
  std::optional<std::string> search;
  std::optional<bool> basic_search;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

// One parsed list page: the items, the total, and per item its category ids and its object as compact JSON.
using CategoryPair = std::pair<std::string, std::vector<std::int64_t>>;
using RawPair = std::pair<std::string, std::string>;
struct ListPage {
  std::vector<SharedContactListItem> items;
  std::int64_t total = 0;
  std::vector<CategoryPair> category_pairs;
  std::vector<RawPair> raw_pairs;
};

nlohmann::ordered_json to_json(const SharedContactListItem& item);
nlohmann::ordered_json to_json(const SharedContactLite& lite);
nlohmann::ordered_json to_json(const SharedContactDetail& detail);
nlohmann::ordered_json to_json(const SharedContactCounts& counts);
// The compact text stored as `counts_json`.
std::string counts_text(const SharedContactCounts& counts);

// An object of up to the four keys (missing ones 0, others ignored, none twice) or an array of up to four
// integers; anything else is an error whose text says why.
// A JSON value's kind as the readers' refusals name it ("sequence", "map", "floating point", ...).
const char* json_type_name(const nlohmann::json& value);

std::expected<SharedContactCounts, std::string> counts_from_json(const nlohmann::json& value);
// Strict JSON text (trailing text is an error, repeated keys too) read as above.
std::expected<SharedContactCounts, std::string> counts_from_text(std::string_view text);

std::string_view section_text(SharedContactSection section) noexcept;
// The web UI's params object; the error names the key or the text refused.
std::expected<SharedContactListParams, std::string> list_params_from_json(const nlohmann::json& value,
                                                                         const std::vector<std::string>& repeated_keys);

}  // namespace brimlet::shared_contacts::models
