/*
 * Reads a contact's change history and looks for contacts that share an email or phone. Both
 * commands bind the main account through ensure_main_and_sync, fetch JSON with frame_get_json and
 * give the body to a parser. parse_history is lenient: it leaves out a row without a usable time
 * and keeps the rest, with read_created_at deciding what counts as a time. duplicate_query builds
 * the search, and its fixed part is also how the command recognises that there is nothing to
 * search for.
 */
#include "shared_contacts/history.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "config/rfc3339.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"

namespace brimlet::shared_contacts {
namespace {

using nlohmann::json;
constexpr std::string_view kHistoryClient = "brimlet_desktop_lib::shared_contacts::client";
constexpr std::string_view kHistoryCommands = "brimlet_desktop_lib::shared_contacts::commands";

// Lists the keys without their values, quoted through dump so that unusual characters are escaped:
// {"a":1,"b":2} gives ["a", "b"].
std::string history_names(const json& row) {
  std::string out = "[";
  bool first = true;
  for (auto it = row.begin(); it != row.end(); ++it) {
    out += first ? "" : ", ";
    first = false;
    out += json(it.key()).dump();
  }
  return out + "]";
}

}  // namespace

namespace models {

// The display name and the diff are left out when absent, not written as null; the other three
// members are always present.
nlohmann::ordered_json to_json(const SharedContactHistoryEntry& entry) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (entry.provider_display_name) out["provider_display_name"] = *entry.provider_display_name;
  out["provider_email"] = entry.provider_email;
  if (entry.content_diff) out["content_diff"] = *entry.content_diff;
  out["target_action"] = entry.target_action;
  out["created_at"] = entry.created_at;
  return out;
}

}  // namespace models

namespace client {

// Tries the readings from strict to loose: a JSON number, a decimal text, a floating-point text,
// then an RFC 3339 time turned into seconds since 1970. "+60" and "1970-01-01T00:01:00Z" both give
// 60. Numbers are taken as they are, without any change of unit.
std::optional<std::int64_t> read_created_at(const json& value) {
  if (auto n = json_input::saturated_64(value)) return n;
  if (!value.is_string()) return std::nullopt;
  const std::string text(mime_parser::mail::trim_unicode_ws(value.get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  {
    // A decimal text reads as the JSON number it spells; a leading '+' is allowed once.
    std::string_view digits = text;
    // JSON has no leading plus, so one is removed first; in "++5" the second one remains and this
    // reading is skipped.
    if (digits.front() == '+') digits.remove_prefix(1);
    if (!digits.empty() && digits.front() != '+')
      if (auto n = json_input::signed_64(json_input::parse_or_discarded(digits))) return *n;
  }
  {
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // strtod takes hexadecimal forms too; a decimal reader does not.
    const bool hex = text.find_first_of("xX") != std::string::npos;
    // The whole text has to be used up: for "12abc" strtod stops after the 2, so the number is not
    // accepted.
    if (end == text.c_str() + text.size() && !hex) return json_input::saturated_64(d);
  }
  if (auto instant = config::rfc3339::parse(text)) {
    // floor rounds towards the past also before 1970, where a plain cast would round towards zero:
    // half a second before the epoch gives -1, not 0.
    return std::chrono::floor<std::chrono::seconds>(instant->time_since_epoch()).count();
  }
  return std::nullopt;
}

// Accepts a bare array or an object whose "data" is an array. Any other body gives an empty list,
// not an error, and the service's row order is kept.
std::vector<models::SharedContactHistoryEntry> parse_history(const json& body) {
  const json* rows = nullptr;
  if (body.is_array()) rows = &body;
  else if (body.is_object()) {
    auto data = body.find("data");
    if (data != body.end() && data->is_array()) rows = &*data;
  }
  std::vector<models::SharedContactHistoryEntry> out;
  if (!rows) return out;
  for (const auto& row : *rows) {
    models::SharedContactHistoryEntry entry;
    const json* created = nullptr;
    if (row.is_object()) {
      // An empty display name is treated as absent, so to_json leaves the member out.
      if (auto v = row.find("provider_display_name"); v != row.end() && v->is_string() && !v->get_ref<const std::string&>().empty())
        entry.provider_display_name = v->get<std::string>();
      if (auto v = row.find("provider_email"); v != row.end() && v->is_string()) entry.provider_email = v->get<std::string>();
      if (auto v = row.find("content_diff"); v != row.end() && !v->is_null()) {
        if (v->is_string()) {
          if (!v->get_ref<const std::string&>().empty()) entry.content_diff = v->get<std::string>();
        } else {
          // A diff that is not text is kept as its JSON text, so {"a":1} arrives as a string the
          // caller can parse.
          entry.content_diff = v->dump();
        }
      }
      if (auto v = row.find("target_action"); v != row.end() && v->is_string()) entry.target_action = v->get<std::string>();
      if (auto v = row.find("created_at"); v != row.end()) created = &*v;
    }
    std::optional<std::int64_t> at = created ? read_created_at(*created) : std::nullopt;
    // Zero and negative times count as unusable. Rows with times 5, 0 and 7 give two entries, 5
    // and 7, and one warning.
    if (!at || *at <= 0) {
      logging::warn(kHistoryClient,
                    "[shared_contacts] history row 의 created_at 이 누락/비정상이라 skip: provider_email={} created_at={} keys={}",
                    entry.provider_email, created ? "Some(" + created->dump() + ")" : std::string("None"),
                    row.is_object() ? "Some(" + history_names(row) + ")" : std::string("None"));
      continue;
    }
    entry.created_at = *at;
    out.push_back(std::move(entry));
  }
  return out;
}

// Three fixed pairs come first, then one pair per value left after trimming. Emails " a " and " "
// with phone "1" give five pairs, ending in email=a and phone=1.
QueryPairs duplicate_query(const std::vector<std::string>& emails, const std::vector<std::string>& phones) {
  QueryPairs pairs{{"offset", "0"}, {"limit", "30"}, {"brief", "true"}};
  for (const auto& e : emails) {
    std::string t(mime_parser::mail::trim_unicode_ws(e));
    if (!t.empty()) pairs.emplace_back("email", std::move(t));
  }
  for (const auto& p : phones) {
    std::string t(mime_parser::mail::trim_unicode_ws(p));
    if (!t.empty()) pairs.emplace_back("phone", std::move(t));
  }
  return pairs;
}

}  // namespace client

namespace commands {

asio::awaitable<Result<std::vector<models::SharedContactHistoryEntry>>> get_shared_contact_history(SharedContactsDeps deps,
                                                                                                 std::string id) {
  using Entries = std::vector<models::SharedContactHistoryEntry>;
  auto context = co_await ensure_main_and_sync(deps);
  if (!context) co_return std::unexpected(context.error());
  // Without a main account the history is simply empty, whereas the duplicate search below reports
  // an error.
  if (!*context) co_return Entries{};
  const std::string url = deps.client.base + "/history/" + client::percent_encode(id) + "?all_provider=true";
  logging::debug(kHistoryClient, "[shared_contacts] GET {}", url);
  std::vector<std::uint16_t> passthrough{404};
  auto answer = co_await client::frame_get_json(deps.client, **context, url, std::move(passthrough));
  if (!answer) co_return std::unexpected(answer.error());
  // A 404 reads as no history. It is tested before the body, which need not be JSON in that case.
  if (answer->status == 404) co_return Entries{};
  if (!answer->body)
    co_return std::unexpected(
        error::IpcError::network_with_detail("error.shared_contacts.history_fetch_failed", answer->body.error()));
  co_return client::parse_history(*answer->body);
}

asio::awaitable<Result<std::vector<models::SharedContactListItem>>> find_duplicated_shared_contacts(
    SharedContactsDeps deps, std::vector<std::string> emails, std::vector<std::string> phones) {
  using Items = std::vector<models::SharedContactListItem>;
  logging::debug(kHistoryCommands, "[IPC find_duplicated_shared_contacts] emails={} phones={}", emails.size(), phones.size());
  auto pairs = client::duplicate_query(emails, phones);
  // Three is the number of fixed pairs in duplicate_query, so the two must change together. Here
  // it means that no email or phone was left, and a request would carry no search value; returning
  // now also avoids the account lookup.
  if (pairs.size() == 3) co_return Items{};
  auto context = co_await ensure_main_and_sync(deps);
  if (!context) co_return std::unexpected(context.error());
  if (!*context) co_return std::unexpected(error::IpcError::not_found("error.shared_contacts.no_main_account"));
  const std::string url = client::build_url(deps.client.base, "/contact", pairs);
  logging::debug(kHistoryClient, "[shared_contacts] GET {} (duplicate check)", url);
  std::vector<std::uint16_t> passthrough;
  auto answer = co_await client::frame_get_json(deps.client, **context, url, std::move(passthrough));
  if (!answer) co_return std::unexpected(answer.error());
  if (!answer->body)
    co_return std::unexpected(error::IpcError::network_with_detail("error.shared_contacts.fetch_failed", answer->body.error()));
  // Only the items are passed on, at most one page of the search, since no further offset is
  // requested.
  co_return client::parse_list_response(*answer->body).items;
}

}  // namespace commands
}  // namespace brimlet::shared_contacts
