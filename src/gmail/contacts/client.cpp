/*
 * Builds and sends Google People API requests for contacts, their photos and contact groups, and
 * turns the answers into raw JSON, decoded models or a GmailError. The requests funnel through
 * exchange(), which makes one attempt and hands back the status and body of any HTTP answer.
 * read_text() and write_json() sit on top of it and apply the GET or the write classification,
 * while deletes call exchange() directly because their statuses mean different things per call.
 * The free functions hold the rules for judging an answer and keep no state. The one shared object
 * is the connection cached by people_connection().
 */
#include "gmail/contacts/client.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "gmail/answer_limits.h"
#include "gmail/body_read.h"
#include "gmail/calendar/client.h"
#include "gmail/contacts/decode.h"
#include "gmail/retry.h"
#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::gmail::contacts::client {
namespace {

using nlohmann::json;
using platform::http::Request;
constexpr const char* kPeopleClientTarget = "brimlet::gmail::contacts";
constexpr std::chrono::seconds kPeopleLimit{60};
// Used by write_json() for people:batchCreateContacts alone; the other calls get kPeopleLimit.
constexpr std::chrono::seconds kBatchCreateLimit{180};

bool people_ok(int status) { return status >= 200 && status <= 299; }

// Last step of the typed reads: a failed read passes through with its own error, and a decoder
// failure becomes a parse error, so callers can tell a bad body from a refused request.
template <typename T, typename Decode>
std::expected<T, GmailError> people_decoded(std::expected<std::string, GmailError> text, Decode decode) {
  if (!text) return std::unexpected(std::move(text.error()));
  auto value = decode(*text);
  if (!value) return std::unexpected(GmailError::of(GmailError::Kind::parse, value.error()));
  return std::move(*value);
}

// Shared by the calls that return raw JSON. Empty or malformed text is a parse error, so a 2xx
// status alone does not make such a call succeed.
std::expected<json, GmailError> people_json(std::string_view text) {
  // Bounded in depth: a value nested past it is refused before it is built (copying one recurses per level).
  auto parsed = json_input::parse(text);
  if (!parsed) {
    return std::unexpected(GmailError::of(GmailError::Kind::parse, "People answer refused: " + parsed.error()));
  }
  return std::move(*parsed);
}

// ASCII ranges are spelled out so that the result does not depend on the locale; a byte of a
// multi-byte UTF-8 character matches none of them.
bool people_name_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

// The kind is parse, not http: the server answered 2xx, but the body does not prove which person
// was written.
GmailError not_written(std::string_view why) {
  return GmailError::of(GmailError::Kind::parse, fmt::format("People write answer is not the person written: {}", why));
}

// The limit is inclusive: with a limit of 200, 200 entries pass and 201 give a local error.
// Callers check before they build the request, so an oversized batch is refused whole and nothing
// is sent.
std::expected<void, GmailError> people_size_limit(std::string_view what, std::size_t given, std::size_t limit) {
  if (given <= limit) return {};
  return std::unexpected(GmailError::local(fmt::format("{} 상한 초과: {} > {}", what, given, limit)));
}

// Starts from json::array() because a default json is null: an empty list must go out as [] and
// not as null.
json names_array(const std::vector<std::string>& names) {
  json out = json::array();
  for (const auto& n : names) out.push_back(n);
  return out;
}

}  // namespace

// Returns the process-wide connection, built on first use. The mutex is held during the build, so
// concurrent first callers wait and then share one object.
std::shared_ptr<const GmailConnection> people_connection() {
  static std::mutex mutex;
  static std::shared_ptr<const GmailConnection> built;
  std::lock_guard lock(mutex);
  if (built) return built;
  auto made = calendar::client::build_google_api_connection("BRIMLET_GOOGLE_PEOPLE_URL", kDefaultPeopleBase,
                                                            kPeopleClientTarget, "GContacts");
  // Only a working connection is cached. A failed one is still returned, so its client reports the
  // setup error, but the next call here builds again instead of keeping the failure for the life
  // of the process.
  if (!made->setup_error) built = made;
  return made;
}

// Decides from error.status when the body has it as text, and searches the raw text only
// otherwise. So a body with status INVALID_ARGUMENT whose message merely mentions
// FAILED_PRECONDITION is no conflict, while a truncated body containing the word is one.
bool is_etag_conflict(std::string_view body) {
  // With exceptions off, a malformed body gives a discarded value, which is not an object and so
  // falls to the text search below.
  const auto parsed = json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    const auto err = parsed.find("error");
    if (err != parsed.end() && err->is_object()) {
      const auto status = err->find("status");
      if (status != err->end() && status->is_string()) return status->get<std::string>() == "FAILED_PRECONDITION";
    }
  }
  return body.find("FAILED_PRECONDITION") != std::string_view::npos;
}

// Maps a refused read. `gone` here means that the sync token has expired, so the caller has to
// list again without it; in classify_people_write() the same kind means an etag conflict.
// `bare_url` is the address before the query is added, which keeps sync and page tokens out of the
// error text.
GmailError classify_people_get(int status, std::string_view body, std::string_view bare_url) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 400) {
    if (is_expired_sync_token(body)) return GmailError::of(GmailError::Kind::gone, "400 expired syncToken: " + std::string(bare_url));
    return GmailError::http(code, std::string(body));
  }
  if (status == 401) return GmailError::of(GmailError::Kind::auth, "401 unauthorized: " + std::string(bare_url));
  // Both statuses can stand for a rate limit or a plain refusal, so the body has to decide.
  if (status == 403 || status == 429) return classify_rate_limited_or_http(code, body);
  if (status == 404) return GmailError::of(GmailError::Kind::not_found, "404 not found: " + std::string(bare_url));
  return GmailError::http(code, std::string(body));
}

// Maps a refused write. A 400 becomes `gone` when the person or group changed since its etag was
// read: sending the same body again cannot succeed, it needs a fresh etag first. Other 400s stay
// http errors with their body, which is_duplicate_group_name() relies on.
GmailError classify_people_write(int status, std::string_view body) {
  const auto code = static_cast<std::uint16_t>(status);
  if (status == 400) {
    if (is_etag_conflict(body)) return GmailError::of(GmailError::Kind::gone, "400 etag conflict: " + std::string(body));
    return GmailError::http(code, std::string(body));
  }
  if (status == 401) return GmailError::of(GmailError::Kind::auth, "401 unauthorized (write)");
  if (status == 403 || status == 429) return classify_rate_limited_or_http(code, body);
  if (status == 404) return GmailError::of(GmailError::Kind::not_found, "404 not found (write): " + std::string(body));
  return GmailError::http(code, std::string(body));
}

// Accepts both answer shapes: {"person": {...}} gives the inner value, and a bare person comes
// back unchanged. The inner value is not checked, so {"person": null} yields null.
json unwrap_person(json value) {
  if (value.is_object()) {
    auto it = value.find("person");
    if (it != value.end()) return std::move(*it);
  }
  return value;
}

// Keeps the people of a batchGet answer that pass each test below and logs the rest at debug
// level. An answer without a `responses` array gives an empty list, not an error. Order is kept
// but gaps are closed: if the second of three items fails, the result holds the first and third,
// so match people by resourceName and not by position.
std::vector<json> accepted_batch_get_items(const json& answer) {
  std::vector<json> accepted;
  if (!answer.is_object()) return accepted;
  const auto responses = answer.find("responses");
  if (responses == answer.end() || !responses->is_array()) return accepted;
  for (const auto& item : *responses) {
    bool ok = item.is_object();
    // Points into `answer`, which outlives the loop; the person is copied only when accepted.
    const json* person = nullptr;
    if (ok) {
      const auto found = item.find("person");
      ok = found != item.end() && found->is_object();
      if (ok) person = &*found;
    }
    if (ok) {
      const auto http = item.find("httpStatusCode");
      // A missing httpStatusCode is no failure, but a present one must be the integer 200: the
      // text "200" or the number 404 drops the item.
      ok = http == item.end() || (http->is_number_integer() && http->get<std::int64_t>() == 200);
    }
    if (ok) {
      const auto status = item.find("status");
      // An empty status object counts as success; a code must be the integer 0. contains() has to
      // come first, since operator[] on a const json requires the key to exist.
      if (status != item.end() && status->is_object() && status->contains("code")) {
        const json& code = (*status)["code"];
        ok = code.is_number_integer() && code.get<std::int64_t>() == 0;
      }
    }
    if (ok) {
      const auto asked = item.find("requestedResourceName");
      // When the item says which name was asked for, the person must carry exactly that name,
      // otherwise data of one contact could be stored under another.
      if (asked != item.end() && asked->is_string()) {
        const auto got = person->find("resourceName");
        ok = got != person->end() && got->is_string() && *got == *asked;
      }
    }
    if (ok) {
      accepted.push_back(*person);
      continue;
    }
    // value() throws on anything but an object, so an item such as null or a number is logged with
    // null fields instead.
    const json asked = item.is_object() ? item.value("requestedResourceName", json()) : json();
    const json status = item.is_object() ? item.value("status", json()) : json();
    logging::debug(kPeopleClientTarget, "[GContacts] people:batchGet 개별 실패 — 누락 처리: {} status={}", asked.dump(),
                   status.dump());
  }
  return accepted;
}

// Plain case-sensitive search, so it also works on bodies that are not JSON. classify_people_get()
// asks it only for a 400.
bool is_expired_sync_token(std::string_view text) {
  return text.find("EXPIRED_SYNC_TOKEN") != std::string_view::npos || text.find("Sync token") != std::string_view::npos;
}

// Recognises a refused group create or rename whose name is taken. Only http errors with 400 or
// 409 qualify; as in is_etag_conflict(), a readable error.status outranks the text search.
bool is_duplicate_group_name(const GmailError& error) {
  if (error.kind() != GmailError::Kind::http) return false;
  if (error.status() != 400 && error.status() != 409) return false;
  const std::string payload = error.payload();
  // Parsing starts at the first brace, so text in front of the JSON does not matter. Text after it
  // makes the parse fail, and the search at the end decides.
  const auto start = payload.find('{');
  if (start != std::string::npos) {
    const auto body = json::parse(payload.substr(start), nullptr, false);
    if (body.is_object()) {
      const auto err = body.find("error");
      if (err != body.end() && err->is_object()) {
        const auto status = err->find("status");
        if (status != err->end() && status->is_string()) return status->get<std::string>() == "ALREADY_EXISTS";
      }
    }
  }
  return payload.find("ALREADY_EXISTS") != std::string::npos;
}

// True for "people/" plus at least one letter, digit, underscore or hyphen, 256 bytes at most in
// all. "people/c12" passes; "people/", "people/a/b" and "people/a?x" do not, so an accepted name
// adds exactly one plain segment to a url path.
bool is_person_resource_name(std::string_view name) {
  constexpr std::string_view kHead = "people/";
  if (!name.starts_with(kHead) || name.size() == kHead.size() || name.size() > 256) return false;
  const std::string_view id = name.substr(kHead.size());
  return std::all_of(id.begin(), id.end(), people_name_char);
}

// Tests that a write's answer identifies a person before it is relied on. Pass `written` when the
// name is known beforehand, and it must match exactly; pass nullopt for a create, where the server
// picks the name. Expects the bare person, so a wrapped answer has to go through unwrap_person()
// first.
std::expected<void, GmailError> check_written_person(const json& answer, std::optional<std::string_view> written) {
  if (!answer.is_object()) return std::unexpected(not_written("not an object"));
  const auto name = answer.find("resourceName");
  if (name == answer.end() || !name->is_string()) return std::unexpected(not_written("no resourceName text"));
  const std::string& text = name->get_ref<const std::string&>();
  if (!is_person_resource_name(text)) return std::unexpected(not_written("resourceName of another form"));
  if (written && text != *written) return std::unexpected(not_written("resourceName of another person"));
  const auto etag = answer.find("etag");
  // An empty etag is refused like a missing one.
  if (etag == answer.end() || !etag->is_string() || etag->get_ref<const std::string&>().empty()) {
    return std::unexpected(not_written("no etag"));
  }
  return {};
}

// A delete may answer with nothing: an empty or blank body is success, and so is any JSON object,
// such as {}. Other JSON, such as [], and unreadable text are parse errors even though the status
// was 2xx.
std::expected<void, GmailError> check_deleted_answer(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return {};
  auto parsed = people_json(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) {
    return std::unexpected(GmailError::of(GmailError::Kind::parse, "People delete answer is not an object"));
  }
  return {};
}

GooglePeopleClient::GooglePeopleClient(std::string access_token, std::shared_ptr<const GmailConnection> connection)
    : access_token_(std::move(access_token)), connection_(std::move(connection)) {}

// Returns a bound copy and leaves this client as it was. exchange() looks at the token once,
// before it sends.
GooglePeopleClient GooglePeopleClient::with_cancel(rt::CancellationToken token) const {
  GooglePeopleClient bound = *this;
  bound.cancel_ = std::move(token);
  return bound;
}

// Makes one attempt, with no retry and no permit. A refusal is not an error here: its status and
// body come back in Raw for the caller to classify. Errors are left for a fired token, a failed
// setup, a transport failure, or a 2xx body that could not be read.
asio::awaitable<std::expected<GooglePeopleClient::Raw, GmailError>> GooglePeopleClient::exchange(
    std::string method, std::string url, url::Query query, std::optional<std::string> body,
    std::chrono::seconds limit) const {
  // Comes before any other work, so a call cancelled beforehand sends nothing.
  auto stopped = retry::cancelled(cancel_);
  if (!stopped) co_return std::unexpected(std::move(stopped.error()));
  // A client that cannot be set up never sends: a request without its time limit could hold the account's
  // contact lock for ever behind a silent server.
  if (connection_->setup_error) co_return std::unexpected(GmailError::local(*connection_->setup_error));
  Request request;
  request.method = std::move(method);
  request.url = url::with_query(std::move(url), query);
  request.headers.push_back({"Authorization", "Bearer " + access_token_});
  // Calls without a body pass nullopt, and then no Content-Type is sent either.
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*body);
  }
  request.timeout = std::chrono::duration_cast<platform::http::Millis>(limit);
  // A create must never go out twice: the HTTP library resends a request by itself when a reused connection dies
  // before the answer, which is just when the server may already have made the contact.
  request.fresh_connection = request.method == "POST" && (request.url.find("/people:createContact") != std::string::npos ||
                                                          request.url.find("/people:batchCreateContacts") != std::string::npos ||
                                                          request.url.ends_with("/contactGroups"));
  auto sent = co_await connection_->send(std::move(request));
  if (!sent) {
    co_return std::unexpected(GmailError::from_http_error(
        sent.error().kind == platform::http::TransportErrorKind::connect, sent.error().text));
  }
  Raw raw;
  raw.status = sent->status();
  // Success and refusal bodies have separate size limits, so the status must be known before
  // reading.
  const auto answer_limit = people_ok(raw.status) ? kRecordAnswerLimit : kRefusalAnswerLimit;
  auto text = co_await read_body(*sent, answer_limit);
  // An unreadable body fails the call only on 2xx, where the body is the result. On a refusal
  // raw.body stays empty and the status still reaches the caller: a 401 remains an auth error,
  // though a 400 can then no longer be recognised as an expired sync token.
  if (text) {
    raw.body = std::move(*text);
  } else if (people_ok(raw.status)) {
    co_return std::unexpected(GmailError::of(GmailError::Kind::parse, text.error().text));
  }
  co_return raw;
}

// Gives the body of a 2xx answer as text; other statuses go through classify_people_get().
asio::awaitable<std::expected<std::string, GmailError>> GooglePeopleClient::read_text(std::string url,
                                                                                      url::Query query) const {
  // `url` is copied, not moved, because the error below still needs it, and without the query.
  auto raw = co_await exchange("GET", url, std::move(query), std::nullopt, kPeopleLimit);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (people_ok(raw->status)) co_return std::move(raw->body);
  co_return std::unexpected(classify_people_get(raw->status, raw->body, url));
}

asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::get_json(std::string url, url::Query query) const {
  auto text = co_await read_text(std::move(url), std::move(query));
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return people_json(*text);
}

// Sends `body` as JSON and requires JSON in the 2xx answer. A parse error from here therefore does
// not mean that the write failed: the server has already accepted it.
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::write_json(std::string method, std::string url,
                                                                              url::Query query, json body) const {
  // Must run before `url` is moved into exchange(). The suffix test works because the query is
  // still separate from the url at this point.
  const auto limit = url.ends_with("/people:batchCreateContacts") ? kBatchCreateLimit : kPeopleLimit;
  auto raw = co_await exchange(std::move(method), std::move(url), std::move(query), body.dump(), limit);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (people_ok(raw->status)) co_return people_json(raw->body);
  co_return std::unexpected(classify_people_write(raw->status, raw->body));
}

// Reads one page of contacts. Without a sync token it is a full listing, with one it asks for
// changes since that token; an expired token surfaces as `gone`. For later pages the caller passes
// the page token along with the same sync token.
asio::awaitable<std::expected<models::ConnectionsResponse, GmailError>> GooglePeopleClient::list_connections(
    std::optional<std::string> sync_token, std::optional<std::string> page_token) const {
  url::Query query{{"personFields", std::string(kReadMask)}, {"pageSize", "500"}, {"requestSyncToken", "true"}};
  if (sync_token) query.emplace_back("syncToken", *sync_token);
  if (page_token) query.emplace_back("pageToken", *page_token);
  auto text = co_await read_text(connection_->base + "/people/me/connections", std::move(query));
  co_return people_decoded<models::ConnectionsResponse>(std::move(text), decode::connections_page);
}

// Reads pages of the same list with the client data mask. It neither sends nor requests a sync
// token, so it does not disturb the incremental sync of list_connections().
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::list_connections_client_data(
    std::optional<std::string> page_token) const {
  url::Query query{{"personFields", std::string(kClientDataMask)}, {"pageSize", "500"}};
  if (page_token) query.emplace_back("pageToken", *page_token);
  auto done = co_await get_json(connection_->base + "/people/me/connections", std::move(query));
  co_return done;
}

// The name goes into the path as given, without encoding: "people/c12" becomes base +
// "/people/c12". It has to be in valid form already.
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::get_contact(std::string resource_name) const {
  url::Query query{{"personFields", std::string(kReadMask)}};
  auto done = co_await get_json(connection_->base + "/" + resource_name, std::move(query));
  co_return done;
}

// Takes up to 200 names and may return fewer people than asked for, because failed items are
// dropped by accepted_batch_get_items(). A missing person is therefore not reported as an error.
asio::awaitable<std::expected<std::vector<json>, GmailError>> GooglePeopleClient::batch_get_people(
    std::vector<std::string> names) const {
  auto fits = people_size_limit("people:batchGet", names.size(), 200);
  if (!fits) co_return std::unexpected(std::move(fits.error()));
  url::Query query{{"personFields", std::string(kReadMask)}};
  // The key repeats once per name; the names are not joined into a single value.
  for (auto& n : names) query.emplace_back("resourceNames", std::move(n));
  auto done = co_await get_json(connection_->base + "/people:batchGet", std::move(query));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return accepted_batch_get_items(*done);
}

// The path ending in createContact is what makes exchange() use a fresh connection, so keep the
// two in step.
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::create_contact(json person) const {
  url::Query query{{"personFields", std::string(kReadMask)}};
  auto done = co_await write_json("POST", connection_->base + "/people:createContact", std::move(query), std::move(person));
  co_return done;
}

// Creates up to 200 contacts in one request and returns the createdPeople array. Its entries are
// passed on unchecked, and their number is not compared with the number sent.
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::batch_create_contacts(std::vector<json> persons) const {
  auto fits = people_size_limit("batchCreateContacts", persons.size(), 200);
  if (!fits) co_return std::unexpected(std::move(fits.error()));
  json contacts = json::array();
  // Each person is wrapped separately: two persons give [{"contactPerson": A}, {"contactPerson":
  // B}].
  for (auto& p : persons) contacts.push_back(json{{"contactPerson", std::move(p)}});
  json body{{"contacts", std::move(contacts)}, {"readMask", kReadMask}};
  url::Query none;
  auto done = co_await write_json("POST", connection_->base + "/people:batchCreateContacts", std::move(none), std::move(body));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // The tests run in this order because the key may be looked up only in an object that has it.
  if (!done->is_object() || !done->contains("createdPeople") || !(*done)["createdPeople"].is_array()) {
    co_return std::unexpected(GmailError::of(GmailError::Kind::parse, "batchCreateContacts 응답에 createdPeople 배열 없음"));
  }
  co_return std::move((*done)["createdPeople"]);
}

// The two masks differ in purpose: updatePersonFields names the fields to be written, personFields
// those to be returned. A stale etag in `person` comes back as `gone`.
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::update_contact(std::string resource_name,
                                                                                  json person) const {
  url::Query query{{"updatePersonFields", std::string(kUpdateMask)}, {"personFields", std::string(kReadMask)}};
  auto done = co_await write_json("PATCH", connection_->base + "/" + resource_name + ":updateContact", std::move(query),
                                  std::move(person));
  co_return done;
}

asio::awaitable<std::expected<void, GmailError>> GooglePeopleClient::delete_contact(std::string resource_name) const {
  url::Query none;
  auto raw = co_await exchange("DELETE", connection_->base + "/" + resource_name + ":deleteContact", std::move(none),
                               std::nullopt, kPeopleLimit);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  const int status = raw->status;
  if (people_ok(status)) co_return check_deleted_answer(raw->body);
  // Already absent is the state the caller wanted, so repeating a delete after a lost answer
  // succeeds.
  if (status == 404 || status == 410) co_return std::expected<void, GmailError>{};
  if (status == 401) co_return std::unexpected(GmailError::of(GmailError::Kind::auth, "401 unauthorized (delete)"));
  if (status == 403 || status == 429) {
    co_return std::unexpected(classify_rate_limited_or_http(static_cast<std::uint16_t>(status), raw->body));
  }
  co_return std::unexpected(GmailError::http(static_cast<std::uint16_t>(status), std::move(raw->body)));
}

// Deletes up to 500 contacts in one request. A 404 is returned as an outcome value with the
// server's text, not as an error and not as success, so callers must look at the outcome even when
// the call did not fail.
asio::awaitable<std::expected<BatchDeleteOutcome, GmailError>> GooglePeopleClient::batch_delete_contacts(
    std::vector<std::string> names) const {
  auto fits = people_size_limit("batchDeleteContacts", names.size(), 500);
  if (!fits) co_return std::unexpected(std::move(fits.error()));
  json body{{"resourceNames", names_array(names)}};
  url::Query none;
  auto raw = co_await exchange("POST", connection_->base + "/people:batchDeleteContacts", std::move(none), body.dump(),
                               kPeopleLimit);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  const int status = raw->status;
  if (people_ok(status)) {
    auto answered = check_deleted_answer(raw->body);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return BatchDeleteOutcome{};
  }
  if (status == 404) co_return BatchDeleteOutcome{false, std::move(raw->body)};
  if (status == 401) co_return std::unexpected(GmailError::of(GmailError::Kind::auth, "401 unauthorized (batchDelete)"));
  if (status == 403 || status == 429) {
    co_return std::unexpected(classify_rate_limited_or_http(static_cast<std::uint16_t>(status), raw->body));
  }
  co_return std::unexpected(GmailError::http(static_cast<std::uint16_t>(status), std::move(raw->body)));
}

// `photo_base64` must be encoded already; it is sent as it is. The field mask travels in the body
// here, while update_contact() puts it in the query.
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::update_contact_photo(std::string resource_name,
                                                                                        std::string photo_base64) const {
  json body{{"photoBytes", std::move(photo_base64)}, {"personFields", kReadMask}};
  url::Query none;
  auto done = co_await write_json("PATCH", connection_->base + "/" + resource_name + ":updateContactPhoto",
                                  std::move(none), std::move(body));
  co_return done;
}

// Goes to exchange() directly because write_json() would send a body. Unlike delete_contact(), it
// treats a 404 as an error and needs a JSON answer, since the result is that JSON.
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::delete_contact_photo(std::string resource_name) const {
  url::Query query{{"personFields", std::string(kReadMask)}};
  auto raw = co_await exchange("DELETE", connection_->base + "/" + resource_name + ":deleteContactPhoto",
                               std::move(query), std::nullopt, kPeopleLimit);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  if (people_ok(raw->status)) co_return people_json(raw->body);
  co_return std::unexpected(classify_people_write(raw->status, raw->body));
}

// Reads one page of up to 200 groups; pass the page token of the previous page to continue.
asio::awaitable<std::expected<models::ContactGroupsListResponse, GmailError>> GooglePeopleClient::list_contact_groups(
    std::optional<std::string> page_token) const {
  url::Query query{{"pageSize", "200"}, {"groupFields", std::string(kGroupFieldMask)}};
  if (page_token) query.emplace_back("pageToken", *page_token);
  auto text = co_await read_text(connection_->base + "/contactGroups", std::move(query));
  co_return people_decoded<models::ContactGroupsListResponse>(std::move(text), decode::groups_page);
}

// `max_members` caps the members listed per group. The number of groups is not checked here, so
// the caller has to keep it within what the server accepts.
asio::awaitable<std::expected<models::BatchGetContactGroupsResponse, GmailError>>
GooglePeopleClient::batch_get_contact_groups(std::vector<std::string> groups, std::uint32_t max_members) const {
  url::Query query{{"maxMembers", std::to_string(max_members)}, {"groupFields", std::string(kGroupFieldMask)}};
  for (auto& g : groups) query.emplace_back("resourceNames", std::move(g));
  auto text = co_await read_text(connection_->base + "/contactGroups:batchGet", std::move(query));
  co_return people_decoded<models::BatchGetContactGroupsResponse>(std::move(text), decode::groups_batch);
}

// A refusal because the name is taken arrives as an http error, which is_duplicate_group_name()
// can pick out.
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::create_contact_group(std::string name) const {
  // The double braces matter: {{"name", x}} builds an object, whereas {"name", x} would build a
  // two-element array.
  json body{{"contactGroup", {{"name", std::move(name)}}}};
  url::Query none;
  auto done = co_await write_json("POST", connection_->base + "/contactGroups", std::move(none), std::move(body));
  co_return done;
}

asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::get_contact_group(std::string group) const {
  url::Query none;
  auto done = co_await get_json(connection_->base + "/" + group, std::move(none));
  co_return done;
}

asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::update_contact_group(std::string group,
                                                                                        std::string name,
                                                                                        std::string etag) const {
  // The etag lets the server refuse a rename based on an old state, and updateGroupFields
  // restricts the write to the name.
  json body{{"contactGroup", {{"name", std::move(name)}, {"etag", std::move(etag)}}}, {"updateGroupFields", "name"}};
  url::Query none;
  auto done = co_await write_json("PUT", connection_->base + "/" + group, std::move(none), std::move(body));
  co_return done;
}

// Sends no groupFields mask, unlike the other typed group reads. A group that no longer exists
// gives not_found.
asio::awaitable<std::expected<models::ContactGroup, GmailError>> GooglePeopleClient::get_contact_group_for_delete(
    std::string group, std::uint32_t max_members) const {
  url::Query query{{"maxMembers", std::to_string(max_members)}};
  auto text = co_await read_text(connection_->base + "/" + group, std::move(query));
  co_return people_decoded<models::ContactGroup>(std::move(text), decode::group);
}

asio::awaitable<std::expected<void, GmailError>> GooglePeopleClient::delete_contact_group(std::string group,
                                                                                        bool delete_contacts) const {
  url::Query none;
  // The flag is written out as true or false in both cases, so the result never rests on a server
  // default.
  std::string address = connection_->base + "/" + group + "?deleteContacts=" + (delete_contacts ? "true" : "false");
  auto raw = co_await exchange("DELETE", std::move(address), std::move(none), std::nullopt, kPeopleLimit);
  if (!raw) co_return std::unexpected(std::move(raw.error()));
  const int status = raw->status;
  const auto code = static_cast<std::uint16_t>(status);
  // The body of a successful group delete is not examined. A 404 further down stays an error,
  // unlike in delete_contact(), so the caller decides whether an absent group is acceptable.
  if (people_ok(status)) co_return std::expected<void, GmailError>{};
  if (status == 401) co_return std::unexpected(GmailError::of(GmailError::Kind::auth, "401 unauthorized (group delete)"));
  if (status == 403 || status == 429) co_return std::unexpected(classify_rate_limited_or_http(code, raw->body));
  if (status == 404) {
    co_return std::unexpected(GmailError::of(GmailError::Kind::not_found, "404 not found (group delete): " + raw->body));
  }
  co_return std::unexpected(GmailError::http(code, std::move(raw->body)));
}

// Adds and removes members in one request. Both arrays are present even when empty, so a pure add
// sends "resourceNamesToRemove": [].
asio::awaitable<std::expected<json, GmailError>> GooglePeopleClient::modify_contact_group_members(
    std::string group, std::vector<std::string> add, std::vector<std::string> remove) const {
  json body{{"resourceNamesToAdd", names_array(add)}, {"resourceNamesToRemove", names_array(remove)}};
  url::Query none;
  auto done = co_await write_json("POST", connection_->base + "/" + group + "/members:modify", std::move(none),
                                  std::move(body));
  co_return done;
}

}  // namespace brimlet::gmail::contacts::client
