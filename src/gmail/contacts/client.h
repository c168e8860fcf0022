#pragma once
// The Google People API v1 client of one account: one request per call, the bearer token on each, a 60 s limit
// each (180 s for a batch create). No retry, no cache: the callers wrap each call in the rate-limit retry and
// renew the token after an `auth` failure.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "gmail/client.h"
#include "gmail/contacts/models.h"
#include "gmail/error.h"
#include "gmail/url.h"
#include "rt/cancellation.h"

namespace brimlet::gmail::contacts::client {

inline constexpr std::string_view kDefaultPeopleBase = "https://people.googleapis.com/v1";
inline constexpr std::string_view kReadMask =
    "names,nicknames,emailAddresses,phoneNumbers,organizations,addresses,biographies,photos,urls,birthdays,events,"
    "relations,imClients,metadata";
inline constexpr std::string_view kUpdateMask =
    "names,nicknames,emailAddresses,phoneNumbers,organizations,addresses,biographies,urls,birthdays,events,relations,"
    "imClients";
inline constexpr std::string_view kClientDataMask = "clientData,metadata";
inline constexpr std::string_view kGroupFieldMask = "name,groupType,memberCount";

// BRIMLET_GOOGLE_PEOPLE_URL when set, else the default base; a set-up failure makes every call a local error.
std::shared_ptr<const GmailConnection> people_connection();

// The answer of a batch delete: every name gone, or a 404 with its body (empty when unreadable).
struct BatchDeleteOutcome {
  bool all_deleted = true;
  std::string not_found_body;
};

class GooglePeopleClient {
 public:
  explicit GooglePeopleClient(std::string access_token,
                              std::shared_ptr<const GmailConnection> connection = people_connection());
  GooglePeopleClient with_cancel(rt::CancellationToken token) const;
  const std::optional<rt::CancellationToken>& cancel_token() const noexcept { return cancel_; }

  asio::awaitable<std::expected<nlohmann::json, GmailError>> get_json(std::string url, url::Query query) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> write_json(std::string method, std::string url,
                                                                       url::Query query, nlohmann::json body) const;

  asio::awaitable<std::expected<models::ConnectionsResponse, GmailError>> list_connections(
      std::optional<std::string> sync_token, std::optional<std::string> page_token) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> list_connections_client_data(
      std::optional<std::string> page_token) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> get_contact(std::string resource_name) const;
  // The persons of the answer's accepted items (accepted_batch_get_items), in answer order.
  asio::awaitable<std::expected<std::vector<nlohmann::json>, GmailError>> batch_get_people(
      std::vector<std::string> names) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> create_contact(nlohmann::json person) const;
  // The answer's "createdPeople" array, one item per body in request order.
  asio::awaitable<std::expected<nlohmann::json, GmailError>> batch_create_contacts(std::vector<nlohmann::json> persons) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> update_contact(std::string resource_name,
                                                                           nlohmann::json person) const;
  asio::awaitable<std::expected<void, GmailError>> delete_contact(std::string resource_name) const;
  asio::awaitable<std::expected<BatchDeleteOutcome, GmailError>> batch_delete_contacts(std::vector<std::string> names) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> update_contact_photo(std::string resource_name,
                                                                                 std::string photo_base64) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> delete_contact_photo(std::string resource_name) const;

  asio::awaitable<std::expected<models::ContactGroupsListResponse, GmailError>> list_contact_groups(
      std::optional<std::string> page_token) const;
  asio::awaitable<std::expected<models::BatchGetContactGroupsResponse, GmailError>> batch_get_contact_groups(
      std::vector<std::string> groups, std::uint32_t max_members) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> create_contact_group(std::string name) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> get_contact_group(std::string group) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> update_contact_group(std::string group, std::string name,
                                                                                 std::string etag) const;
  asio::awaitable<std::expected<models::ContactGroup, GmailError>> get_contact_group_for_delete(
      std::string group, std::uint32_t max_members) const;
  asio::awaitable<std::expected<void, GmailError>> delete_contact_group(std::string group, bool delete_contacts) const;
  asio::awaitable<std::expected<nlohmann::json, GmailError>> modify_contact_group_members(
      std::string group, std::vector<std::string> add, std::vector<std::string> remove) const;

 private:
  struct Raw {
    int status = 0;
    std::string body;
  };
  asio::awaitable<std::expected<Raw, GmailError>> exchange(std::string method, std::string url, url::Query query,
                                                           std::optional<std::string> body,
                                                           std::chrono::seconds limit) const;
  asio::awaitable<std::expected<std::string, GmailError>> read_text(std::string url, url::Query query) const;

  std::string access_token_;
  std::shared_ptr<const GmailConnection> connection_;
  std::optional<rt::CancellationToken> cancel_;
};

// Mappings of refused answers, exposed for tests.
GmailError classify_people_get(int status, std::string_view body, std::string_view bare_url);
GmailError classify_people_write(int status, std::string_view body);
bool is_etag_conflict(std::string_view body);
// "people/" and an id of letters, digits, '_' or '-'.
bool is_person_resource_name(std::string_view name);
// A create's or an update's answer is taken only as the person written: an object whose resourceName has People's
// form (and is `written`, when given) and which carries an etag. Anything else is a parse failure: the request
// may have been carried out, but the answer names no person the server is known to hold.
std::expected<void, GmailError> check_written_person(const nlohmann::json& answer,
                                                     std::optional<std::string_view> written);
// A deletion's 2xx answer: empty or a JSON object; anything else is a parse failure.
std::expected<void, GmailError> check_deleted_answer(std::string_view body);

nlohmann::json unwrap_person(nlohmann::json value);
// The persons of a batchGet answer's items that answered 200 (and status 0) for the name they were asked for.
std::vector<nlohmann::json> accepted_batch_get_items(const nlohmann::json& answer);
bool is_expired_sync_token(std::string_view text);
bool is_duplicate_group_name(const GmailError& error);

}  // namespace brimlet::gmail::contacts::client
