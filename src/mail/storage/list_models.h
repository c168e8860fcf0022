#pragma once
// The request records of the list pages, the whole-list scopes of bulk actions and the label setting, as the web
// UI sends them (snake_case keys; unknown keys ignored). Decoding throws nlohmann's type_error so that the command
// framework refuses a malformed argument with its own argument error before any query runs.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mail::models {

enum class ListFilter { unread, to_me, importance, attachment };
enum class ListSortKey { date, from, size };
enum class ListSortDirection { asc, desc };
enum class HiddenThreadType { sent, trash, archive, junk };

struct ListSort {
  ListSortKey key = ListSortKey::date;
  ListSortDirection direction = ListSortDirection::desc;
};

struct ListMessagesRequest {
  std::string folder_id;
  std::int64_t per_page = 0;
  std::optional<std::string> before_date;
  std::optional<std::string> account_id;
  std::optional<std::vector<std::string>> account_ids;
  std::optional<std::string> before_message_id;
  std::optional<std::vector<std::string>> retain_ids;
  std::optional<std::vector<std::int64_t>> gmail_categories;
  std::optional<std::vector<ListFilter>> filters;
  std::optional<ListSort> sort;
  std::optional<std::string> before_sort_key;
  std::optional<std::vector<HiddenThreadType>> hidden_thread_types;
};

struct MessageLabelAssignment {
  std::string message_id;
  std::vector<std::string> label_folder_ids;
};

// The folder-type word a hidden type stands for.
std::string_view folder_type_word(HiddenThreadType type) noexcept;
// Log names: Date/From/Size, Asc/Desc.
std::string_view log_name(ListSortKey key) noexcept;
std::string_view log_name(ListSortDirection direction) noexcept;

void from_json(const nlohmann::json& in, ListFilter& out);
void from_json(const nlohmann::json& in, ListSortKey& out);
void from_json(const nlohmann::json& in, ListSortDirection& out);
void from_json(const nlohmann::json& in, HiddenThreadType& out);
void from_json(const nlohmann::json& in, ListSort& out);
void from_json(const nlohmann::json& in, ListMessagesRequest& out);
void from_json(const nlohmann::json& in, MessageLabelAssignment& out);

}  // namespace brimlet::mail::models
