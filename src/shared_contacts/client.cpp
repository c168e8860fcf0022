/*
 * Reads contacts, lists and counts from the shared-contacts service and turns the JSON into
 * models. Each fetch function builds its URL and goes through frame_get, which logs the request
 * and turns an unreadable body into an error. Beneath it, frame_get_json adds the token, headers,
 * refresh callback and retry limit, and read_json_answer parses the body. The parsers below work
 * on plain JSON with no I/O, skipping or defaulting what they cannot use. Nothing fetched is
 * stored here: each list element's raw text travels in the page so the caller can cache it.
 */
#include "shared_contacts/client.h"

#include <nlohmann/json.hpp>

#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"
#include "shared_contacts/contact_json.h"

namespace brimlet::shared_contacts::client {
namespace {

using nlohmann::json;
constexpr std::string_view kTarget = "brimlet_desktop_lib::shared_contacts::client";

error::IpcError fetch_failed(std::string detail) {
  return error::IpcError::network_with_detail("error.shared_contacts.fetch_failed", std::move(detail));
}

// For a status outside 2xx the body stays JSON null, so a caller that passes statuses through must
// look at the status first.
struct GetAnswer {
  int status = 0;
  json body;  // not read for a passed-through status
};

// The GET every read of the service shares; a body that is not JSON is the read's failure.
asio::awaitable<Result<GetAnswer>> frame_get(const ClientContext& ctx, const models::MainContext& context,
                                             std::string url, std::vector<std::uint16_t> passthrough) {
  logging::debug(kTarget, "[shared_contacts] GET {}", url);
  // The URL is moved away here, which is why the log line comes before it.
  auto answer = co_await frame_get_json(ctx, context, std::move(url), std::move(passthrough));
  if (!answer) co_return std::unexpected(answer.error());
  GetAnswer out;
  out.status = answer->status;
  // A passed-through status is a successful result, not an error: only the caller knows what it
  // means, as fetch_contact does for 404.
  if (out.status < 200 || out.status > 299) co_return out;
  // The parse or read failure arrives as plain text and becomes the detail of an IpcError here.
  if (!answer->body) co_return std::unexpected(fetch_failed(answer->body.error()));
  out.body = std::move(*answer->body);
  co_return out;
}

}  // namespace

// Outside 2xx the body is left unread and keeps its default, an error with an empty text, so a
// body error means something only next to a 2xx status. The response is taken by reference and
// must outlive the awaited call.
asio::awaitable<JsonAnswer> read_json_answer(platform::http::Response& response, std::size_t limit) {
  JsonAnswer out;
  out.status = response.status();
  if (out.status < 200 || out.status > 299) co_return out;
  auto text = co_await response.read_all(limit);
  if (!text) {
    // Reading can fail too, and that shares the body's error slot with a parse failure; the status
    // stays available in both cases.
    out.body = std::unexpected(text.error().text);
    co_return out;
  }
  auto parsed = json_input::parse(*text);
  if (parsed) out.body = std::move(*parsed);
  else out.body = std::unexpected(parsed.error());
  co_return out;
}

// Failures come on two levels: a missing token or failed request is the Result's error, while an
// unreadable body sits inside a successful JsonAnswer. Callers have to check both.
asio::awaitable<Result<JsonAnswer>> frame_get_json(const ClientContext& ctx, const models::MainContext& context,
                                                   std::string url, std::vector<std::uint16_t> passthrough) {
  // The token comes first, so without one no request is sent.
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, context.account_id);
  if (!token) co_return std::unexpected(token.error());
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.http, context.account_id);
  platform::http::GetOptions options;
  // The header list is a temporary that the loop keeps alive, so its strings can be moved out
  // instead of copied.
  for (auto& [name, value] : extra_headers(context)) options.extra_headers.push_back({std::move(name), std::move(value)});
  options.auth_scheme = "JWT ";
  options.passthrough_statuses = std::move(passthrough);
  options.max_retries = 3;
  auto answer = co_await ctx.http->get_authed_with_refresh(url, context.account_id, *token, std::move(options), refresh);
  if (!answer) co_return std::unexpected(answer.error());
  auto read = co_await read_json_answer(*answer, platform::http::kDataAnswerLimit);
  co_return read;
}

// Blankness is tested on the trimmed text, but the text itself is appended untrimmed. Company "A",
// a blank job title and department "B" give "A · B"; with nothing usable the result is none rather
// than an empty string.
std::optional<std::string> organization_summary(const json& contact) {
  const json* org = contact_json::member(contact, "organization");
  if (!org || !org->is_object()) return std::nullopt;
  std::string out;
  for (std::string_view key : {"company", "job_title", "department"}) {
    auto text = contact_json::text(contact_json::member(*org, key));
    if (!text || mime_parser::mail::trim_unicode_ws(*text).empty()) continue;
    if (!out.empty()) out += " \xC2\xB7 ";
    out += *text;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Entries without a usable integer id are skipped and duplicates are kept, so the result can be
// shorter than the array but never reordered.
std::vector<std::int64_t> category_ids_of(const json& contact) {
  std::vector<std::int64_t> ids;
  const json* list = contact_json::member(contact, "categories");
  if (!list || !list->is_array()) return ids;
  for (const auto& c : *list) {
    const json* id = contact_json::member(c, "id");
    if (!id) continue;
    if (auto n = json_input::signed_64(*id)) ids.push_back(*n);
  }
  return ids;
}

// The id may be a string or an integer and always ends up as text, so 42 becomes "42". It is the
// one member an element cannot do without; the others may be missing.
std::optional<std::pair<models::SharedContactListItem, std::vector<std::int64_t>>> read_list_element(const json& element) {
  if (!element.is_object()) return std::nullopt;
  models::SharedContactListItem item;
  const json* id = contact_json::member(element, "id");
  if (!id) return std::nullopt;
  if (id->is_string()) item.id = id->get<std::string>();
  else if (auto n = json_input::signed_64(*id)) item.id = std::to_string(*n);
  else return std::nullopt;
  const json* person = contact_json::member(element, "person");
  if (auto name = contact_json::text(person ? contact_json::member(*person, "display_name") : nullptr)) {
    item.display_name = std::move(name);
  } else {
    // Without a display name the first and last names are joined and trimmed: "Ann" with no last
    // name gives "Ann " and then "Ann". If both are missing the name stays unset.
    std::string first = person ? contact_json::text(contact_json::member(*person, "first_name")).value_or("") : "";
    std::string last = person ? contact_json::text(contact_json::member(*person, "last_name")).value_or("") : "";
    std::string joined(mime_parser::mail::trim_unicode_ws(first + " " + last));
    if (!joined.empty()) item.display_name = std::move(joined);
  }
  item.primary_email = contact_json::first_entry_text(element, "emails", "email");
  item.primary_phone = contact_json::first_entry_text(element, "phones", "number");
  item.organization = organization_summary(element);
  const json* photo = contact_json::member(element, "photo");
  item.avatar_url = contact_json::text(photo ? contact_json::member(*photo, "url") : nullptr);
  // The top-level "avatarUrl" is consulted only when "photo" gave no URL.
  if (!item.avatar_url) item.avatar_url = contact_json::text(contact_json::member(element, "avatarUrl"));
  item.favorite = contact_json::flag(element, "favorite");
  item.ai = contact_json::flag(element, "ai");
  item.recent = contact_json::flag(element, "recent");
  item.deleted = contact_json::flag(element, "deleted");
  return std::make_pair(std::move(item), category_ids_of(element));
}

// The total is the service's own figure and does not shrink when elements are skipped, so it may
// exceed the number of items.
models::ListPage parse_list_response(const json& body) {
  models::ListPage page;
  if (!body.is_object()) return page;
  if (const json* total = contact_json::member(body, "total")) page.total = json_input::signed_64(*total).value_or(0);
  const json* data = contact_json::member(body, "data");
  if (!data || !data->is_array()) return page;
  for (const auto& element : *data) {
    auto read = read_list_element(element);
    if (!read) continue;
    // Both pair lists copy the id before the item is moved into the page; moving the item first
    // would leave them reading a moved-from id. The three lists stay parallel, one entry for each
    // accepted element.
    page.category_pairs.emplace_back(read->first.id, std::move(read->second));
    page.raw_pairs.emplace_back(read->first.id, element.dump());
    page.items.push_back(std::move(read->first));
  }
  return page;
}

// The other sections share one path and are told apart by the query that list_query builds.
std::string_view list_path(models::SharedContactSection section) noexcept {
  return section == models::SharedContactSection::my_favorites ? "/favorite" : "/contact";
}

QueryPairs list_query(const models::SharedContactListParams& params) {
  using models::SharedContactSection;
  QueryPairs pairs{{"offset", std::to_string(params.offset)}, {"limit", std::to_string(params.limit)}, {"brief", "false"}};
  switch (params.section) {
    case SharedContactSection::ai_contacts: pairs.emplace_back("ai", "1"); break;
    case SharedContactSection::recycle_bin: pairs.emplace_back("deleted", "1"); break;
    case SharedContactSection::category:
      // Without a category id no filter is added to the request.
      if (params.category_id) pairs.emplace_back("category", std::to_string(*params.category_id));
      break;
    default: break;
  }
  if (params.search) {
    std::string trimmed(mime_parser::mail::trim_unicode_ws(*params.search));
    if (!trimmed.empty()) {
      // Favourites always use the plain parameter, whatever basic_search says. A search of " ann "
      // there sends search=ann; in another section with basic_search unset it sends fsearch=ann.
      const bool plain = params.basic_search.value_or(false) || params.section == SharedContactSection::my_favorites;
      pairs.emplace_back(plain ? "search" : "fsearch", std::move(trimmed));
    }
  }
  return pairs;
}

// The arguments are taken by value so the coroutine owns them across its suspensions, while
// frame_get borrows them by reference.
asio::awaitable<Result<std::optional<json>>> fetch_contact(ClientContext ctx, models::MainContext context, std::string id,
                                                           bool deleted) {
  using R = Result<std::optional<json>>;
  std::string url = ctx.base + "/contact/" + percent_encode(id) + "?deleted=" + (deleted ? "true" : "false");
  // Letting 404 through is what makes a missing contact an empty success instead of an error.
  std::vector<std::uint16_t> passthrough{404};
  auto answer = co_await frame_get(ctx, context, std::move(url), std::move(passthrough));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status == 404) co_return R(std::optional<json>{});
  if (const json* data = contact_json::member(answer->body, "data")) co_return R(std::optional<json>(*data));
  co_return R(std::optional<json>(std::move(answer->body)));
}

asio::awaitable<Result<models::ListPage>> fetch_list(ClientContext ctx, models::MainContext context,
                                                     models::SharedContactListParams params) {
  std::string url = build_url(ctx.base, list_path(params.section), list_query(params));
  std::vector<std::uint16_t> passthrough;
  auto answer = co_await frame_get(ctx, context, std::move(url), std::move(passthrough));
  if (!answer) co_return std::unexpected(answer.error());
  co_return parse_list_response(answer->body);
}

asio::awaitable<Result<models::SharedContactCounts>> fetch_counts(ClientContext ctx, models::MainContext context) {
  std::string url = ctx.base + "/contact/counts";
  std::vector<std::uint16_t> passthrough;
  auto answer = co_await frame_get(ctx, context, std::move(url), std::move(passthrough));
  if (!answer) co_return std::unexpected(answer.error());
  const json* data = contact_json::member(answer->body, "data");
  // Counts may sit under "data" or at the top level. If they cannot be read, the caller gets
  // default counts, not an error.
  auto counts = models::counts_from_json(data ? *data : answer->body);
  co_return counts.value_or(models::SharedContactCounts{});
}

}  // namespace brimlet::shared_contacts::client
