/*
 * Manages shared-contact categories on the server and mirrors them in a local table. The four
 * commands obtain the main account's context, send through category_request and then bring the
 * table up to date. Listing replaces the table's whole content and reads from it when the server
 * cannot be used. Creating, updating and deleting follow the server's answer: a failed table write
 * after it is only logged, and a change event goes out either way.
 */
#include "shared_contacts/categories.h"

#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "db/sqlite.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "platform/change_events.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"
#include "platform/http/json_body.h"

namespace brimlet::shared_contacts {
namespace {

using nlohmann::json;
constexpr std::string_view kCategoryClient = "brimlet_desktop_lib::shared_contacts::client";
constexpr std::string_view kCategoryCommands = "brimlet_desktop_lib::shared_contacts::commands";

using CategoryAnswer = client::JsonAnswer;

// DELETE is spelled `del` because `delete` is a C++ keyword.
enum class CategoryMethod { get, post, put, del };

// Sends one authenticated request and reads its JSON answer. The outer result fails when there is
// no token, the request fails or reading the answer fails; the answer's own `body` can still hold
// an error, which callers test separately. `body` must have a value for post and put, which
// dereference it.
asio::awaitable<client::Result<CategoryAnswer>> category_request(const client::ClientContext& ctx,
                                                         const models::MainContext& context, CategoryMethod method,
                                                         std::string url, std::optional<json> body) {
  // Without a token nothing is sent.
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, context.account_id);
  if (!token) co_return std::unexpected(token.error());
  // Bound to the same account as the token and handed to each call below, so that the client can
  // renew the token during the request.
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.http, context.account_id);
  platform::http::Headers headers;
  for (auto& [name, value] : client::extra_headers(context)) headers.push_back({std::move(name), std::move(value)});
  // A placeholder that every case overwrites; its text would surface only if `method` matched none
  // of them.
  platform::http::HttpResult answer = std::unexpected(error::IpcError::internal("unsent"));
  switch (method) {
    case CategoryMethod::get: {
      platform::http::GetOptions options;
      options.extra_headers = std::move(headers);
      answer = co_await ctx.http->get_authed_with_refresh(url, context.account_id, *token, std::move(options), refresh);
      break;
    }
    case CategoryMethod::post: {
      // A name already taken may come back as 409: read as the duplicate it is.
      platform::http::PostOptions options;
      options.extra_headers = std::move(headers);
      // Sending a creation twice could make two categories, so the request is marked as not
      // repeatable.
      options.idempotent = false;
      options.passthrough_statuses = {409};
      auto payload = platform::http::json_body(std::move(*body));
      answer = co_await ctx.http->post_authed_with_refresh(url, context.account_id, *token, std::move(payload),
                                                           std::move(options), refresh);
      break;
    }
    case CategoryMethod::put: {
      platform::http::InternalRequestOptions options;
      options.extra_headers = std::move(headers);
      options.method = "PUT";
      // As with POST, 409 has to come back as an answer, because the update command tests for that
      // status itself.
      options.passthrough_statuses = {409};
      std::optional<platform::http::JsonBody> payload(platform::http::json_body(std::move(*body)));
      answer = co_await ctx.http->execute_authed_with_refresh(url, context.account_id, *token, std::move(payload),
                                                              std::move(options), refresh);
      break;
    }
    case CategoryMethod::del: {
      platform::http::WriteOptions options;
      options.extra_headers = std::move(headers);
      answer = co_await ctx.http->delete_authed_with_refresh(url, context.account_id, *token, std::move(options), refresh);
      break;
    }
  }
  if (!answer) co_return std::unexpected(answer.error());
  // The answer is read under a size limit, and its status is kept so that callers can tell 409
  // from other answers.
  auto read = co_await client::read_json_answer(*answer, platform::http::kConfigAnswerLimit);
  co_return read;
}

// The server can also report a taken name inside the body, as {"code":419}. This is a field, not
// the HTTP status. The text "419" and the fraction 419.0 do not count, because the field must be a
// JSON integer.
bool category_refused_as_duplicate(const json& answer) {
  if (!answer.is_object()) return false;
  auto code = answer.find("code");
  return code != answer.end() && code->is_number_integer() && json_input::signed_64(*code) == 419;
}

// Unwraps {"data":{..}} and takes an answer without `data` as the category itself. The reference
// points into `answer`, which must outlive it. A `data` of null is returned as null, which
// parse_category then rejects.
const json& category_object(const json& answer) {
  if (answer.is_object()) {
    auto data = answer.find("data");
    if (data != answer.end()) return *data;
  }
  return answer;
}

error::IpcError category_db_error(std::string_view key, const db::DbError& e) {
  return error::IpcError::database_with_detail(std::string(key), e.text());
}

// There are two layers to unwrap: the outer one is a failure of the call, the inner one is empty
// when there is no main account. The second becomes a not-found error, so callers can rely on
// having a context.
asio::awaitable<commands::Result<models::MainContext>> category_context(const commands::SharedContactsDeps& deps) {
  auto context = co_await commands::ensure_main_and_sync(deps);
  if (!context) co_return std::unexpected(context.error());
  if (!*context) co_return std::unexpected(error::IpcError::not_found("error.shared_contacts.no_main_account"));
  co_return std::move(**context);
}

// Shared by the list and create commands, which must bind id, name, colour and item count in this
// order. The database fills in the time itself, in UTC.
constexpr std::string_view kInsertCategory =
    "INSERT INTO shared_contact_categories (id, name, color, item_count, updated_at) VALUES (?, ?, ?, ?, datetime('now'))";

}  // namespace

namespace models {

// A category without a name leaves `name` out instead of writing null; the other three fields are
// always present.
nlohmann::ordered_json to_json(const SharedContactCategory& category) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = category.id;
  if (category.name) out["name"] = *category.name;
  out["color"] = category.color;
  out["item_count"] = category.item_count;
  return out;
}

}  // namespace models

namespace client {

// Only a readable `id` is required. A name or colour of the wrong type is treated as absent, and a
// bad count becomes 0: {"id":7,"count":null} gives category 7 without a name and with count 0. The
// server's field is `count`, while to_json writes `item_count`.
std::optional<models::SharedContactCategory> parse_category(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  if (id == value.end()) return std::nullopt;
  auto n = json_input::signed_64(*id);
  if (!n) return std::nullopt;
  models::SharedContactCategory out;
  out.id = *n;
  if (auto name = value.find("name"); name != value.end() && name->is_string()) out.name = name->get<std::string>();
  if (auto color = value.find("color"); color != value.end() && color->is_string()) out.color = color->get<std::string>();
  if (auto count = value.find("count"); count != value.end())
    out.item_count = json_input::signed_64(*count).value_or(0);
  return out;
}

// Accepts the list directly under `data` or one level deeper, as {"data":[..]} or
// {"data":{"data":[..]}}. Another shape gives an empty list and no error.
std::vector<models::SharedContactCategory> parse_category_list(const json& answer) {
  std::vector<models::SharedContactCategory> out;
  if (!answer.is_object()) return out;
  auto data = answer.find("data");
  if (data == answer.end()) return out;
  // A pointer lets the inner level be chosen without copying the list; it refers to `answer`,
  // which outlives it.
  const json* list = &*data;
  if (list->is_object()) {
    auto inner = list->find("data");
    if (inner == list->end()) return out;
    list = &*inner;
  }
  if (!list->is_array()) return out;
  // Elements without a usable id are skipped and the rest are kept in the server's order.
  for (const auto& element : *list)
    if (auto category = parse_category(element)) out.push_back(std::move(*category));
  return out;
}

// The id travels in the body as well as in the path the update command builds.
json update_category_payload(std::int64_t id, const std::string& name, const std::string& color) {
  return json{{"id", id}, {"name", name}, {"color", color}};
}

}  // namespace client

namespace commands {

// Trims both ends only; spaces inside the name stay. A name made of nothing but white space is
// refused like an empty one.
Result<std::string> normalize_name(std::string_view typed) {
  std::string name(mime_parser::mail::trim_unicode_ws(typed));
  if (name.empty()) return std::unexpected(error::IpcError::validation("error.shared_contacts.category.name_required"));
  return name;
}

// Removes every leading '#', lowers the case and then requires exactly six hex digits. "##A1B2C3"
// gives "a1b2c3", while "#abc" is refused because three digits remain.
Result<std::string> normalize_color(std::string_view typed) {
  while (!typed.empty() && typed.front() == '#') typed.remove_prefix(1);
  const std::string color = ascii::lower(typed);
  // The case was lowered just above, so only a to f need testing here.
  const bool hex = color.size() == 6 && std::all_of(color.begin(), color.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return std::unexpected(error::IpcError::validation("error.shared_contacts.category.invalid_color"));
  return color;
}

// Asks the server first and uses the table only when that fails. A missing main account is
// returned as an error before either is tried.
asio::awaitable<Result<std::vector<models::SharedContactCategory>>> list_shared_contact_categories(SharedContactsDeps deps) {
  auto context = co_await category_context(deps);
  if (!context) co_return std::unexpected(context.error());
  const std::string url = deps.client.base + "/category";
  logging::debug(kCategoryClient, "[shared_contacts] GET {}", url);
  std::optional<json> no_body;
  auto answer = co_await category_request(deps.client, *context, CategoryMethod::get, url, std::move(no_body));
  // Gathers both kinds of failure, a request that failed and a body that could not be read, so
  // that one branch below handles the fallback.
  std::optional<error::IpcError> failure;
  if (!answer) failure = answer.error();
  else if (!answer->body) failure = error::IpcError::network_with_detail("error.shared_contacts.fetch_failed", answer->body.error());
  if (!failure) {
    auto categories = client::parse_category_list(*answer->body);
    // The delete and the inserts share one transaction. Commit is reached only when every step
    // worked, so a partly filled table is not made permanent.
    auto tx = co_await db::pool::begin_deferred(deps.client.pool);
    std::optional<db::DbError> failed;
    if (!tx) {
      failed = tx.error();
    } else {
      auto cleared = db::execute(tx->conn(), "DELETE FROM shared_contact_categories");
      if (!cleared) failed = cleared.error();
      for (const auto& c : categories) {
        // Stops at the first failed statement, whether the delete or an insert, and keeps that
        // error for the log.
        if (failed) break;
        auto inserted = db::execute(tx->conn(), kInsertCategory, c.id, c.name, c.color, c.item_count);
        if (!inserted) failed = inserted.error();
      }
      if (!failed) {
        auto committed = tx->commit();
        if (!committed) failed = committed.error();
      }
    }
    // A table that could not be written does not spoil the result: the fresh list is still
    // returned, and the table matters only for a later fallback.
    if (failed)
      logging::warn(kCategoryCommands, "[shared_contacts] upsert_categories 실패: {}",
                    category_db_error("error.database.query_failed", *failed).display());
    co_return categories;
  }
  // From here the server's error goes to the log only. The caller gets the cached rows, or an
  // empty list when the table is empty, and sees an error only if the database fails as well.
  logging::warn(kCategoryCommands, "[shared_contacts] fetch_categories 실패 → 캐시 fallback: {}", failure->display());
  auto conn = co_await deps.client.pool->acquire();
  if (!conn) co_return std::unexpected(category_db_error("error.database.query_failed", conn.error()));
  auto stmt = conn->get().prepare("SELECT id, name, color, item_count FROM shared_contact_categories ORDER BY id");
  if (!stmt) co_return std::unexpected(category_db_error("error.database.query_failed", stmt.error()));
  std::vector<models::SharedContactCategory> cached;
  while (true) {
    // A step has three outcomes: an error, false after the last row, or true with a row ready to
    // read.
    auto row = stmt->step();
    if (!row) co_return std::unexpected(category_db_error("error.database.query_failed", row.error()));
    if (!*row) break;
    // Values are matched by position, so the SELECT's columns and the struct's members must stay
    // in the same order. The name is read as optional because a category may be stored without
    // one.
    cached.push_back({stmt->column_int(0), stmt->column_optional_text(1), stmt->column_text(2), stmt->column_int(3)});
  }
  co_return cached;
}

// The context comes before the checks of the input, so a missing main account is reported ahead of
// a bad name or colour. The cleaned values are what is sent, and the category returned is the
// server's, with the id it assigned.
asio::awaitable<Result<models::SharedContactCategory>> create_shared_contact_category(SharedContactsDeps deps,
                                                                                     std::string name, std::string color) {
  auto context = co_await category_context(deps);
  if (!context) co_return std::unexpected(context.error());
  auto clean_name = normalize_name(name);
  if (!clean_name) co_return std::unexpected(clean_name.error());
  auto clean_color = normalize_color(color);
  if (!clean_color) co_return std::unexpected(clean_color.error());
  const std::string url = deps.client.base + "/category";
  logging::debug(kCategoryClient, "[shared_contacts] POST {} name={}", url, *clean_name);
  std::optional<json> body = json::object();
  (*body)["name"] = *clean_name;
  (*body)["color"] = *clean_color;
  auto answer = co_await category_request(deps.client, *context, CategoryMethod::post, url, std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  // Tested before the body, because a 409 need not carry readable JSON and would otherwise be
  // reported as a general creation failure.
  if (answer->status == 409) co_return std::unexpected(error::IpcError::category_duplicate("HTTP 409"));
  if (!answer->body)
    co_return std::unexpected(error::IpcError::network_with_detail("error.shared_contacts.category.create_failed", answer->body.error()));
  // The second form of the same refusal: a successful status whose body carries the duplicate
  // code.
  if (category_refused_as_duplicate(*answer->body))
    co_return std::unexpected(error::IpcError::category_duplicate("server code=419"));
  // The new id can come only from the server, so an answer without a readable one is an error and
  // nothing is stored or announced.
  auto created = client::parse_category(category_object(*answer->body));
  if (!created)
    co_return std::unexpected(error::IpcError::network_with_detail("error.shared_contacts.category.create_failed", "invalid response shape"));
  {
    // The surrounding block ends the connection's life before the event is sent, so it is not held
    // while listeners react.
    auto conn = co_await deps.client.pool->acquire();
    std::optional<db::DbError> failed;
    if (!conn) failed = conn.error();
    else if (auto done = db::execute(conn->get(), kInsertCategory, created->id, created->name, created->color, created->item_count); !done)
      failed = done.error();
    if (failed)
      logging::warn(kCategoryCommands, "[shared_contacts] insert_category 로컬 캐시 실패: {}",
                    category_db_error("error.database.insert_failed", *failed).display());
  }
  // Sent even when the local insert failed, since the category exists on the server by now.
  platform::emit_scoped_on_handle_with(deps.app, "shared_contacts", std::nullopt, nlohmann::ordered_json());
  co_return std::move(*created);
}

asio::awaitable<Result<models::SharedContactCategory>> update_shared_contact_category(SharedContactsDeps deps,
                                                                                     std::int64_t id, std::string name,
                                                                                     std::string color) {
  // Category 0 is reserved, and it is refused before the account is looked up or anything is sent.
  if (id == 0) co_return std::unexpected(error::IpcError::validation("error.shared_contacts.category.reserved"));
  auto context = co_await category_context(deps);
  if (!context) co_return std::unexpected(context.error());
  auto clean_name = normalize_name(name);
  if (!clean_name) co_return std::unexpected(clean_name.error());
  auto clean_color = normalize_color(color);
  if (!clean_color) co_return std::unexpected(clean_color.error());
  const std::string url = deps.client.base + "/category/" + std::to_string(id);
  logging::debug(kCategoryClient, "[shared_contacts] PUT {} name={}", url, *clean_name);
  // Built from the cleaned values, so the server receives a trimmed name and six lower-case digits
  // without '#'.
  std::optional<json> body = client::update_category_payload(id, *clean_name, *clean_color);
  auto answer = co_await category_request(deps.client, *context, CategoryMethod::put, url, std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status == 409) co_return std::unexpected(error::IpcError::category_duplicate("HTTP 409"));
  if (!answer->body)
    co_return std::unexpected(error::IpcError::network_with_detail("error.shared_contacts.category.update_failed", answer->body.error()));
  if (category_refused_as_duplicate(*answer->body))
    co_return std::unexpected(error::IpcError::category_duplicate("server code=419"));
  auto changed = client::parse_category(category_object(*answer->body));
  // A readable answer that is no category still means the change was accepted, so the result is
  // made from the values sent, with an item count of 0. Creation cannot do this because it has no
  // id of its own.
  if (!changed) changed = models::SharedContactCategory{id, *clean_name, *clean_color, 0};
  {
    // The id is bound last because it stands in the WHERE clause. If the table has no such row the
    // statement changes nothing, and that is not an error.
    auto conn = co_await deps.client.pool->acquire();
    std::optional<db::DbError> failed;
    if (!conn) failed = conn.error();
    else if (auto done = db::execute(conn->get(),
                                     "UPDATE shared_contact_categories SET name = ?, color = ?, item_count = ?, updated_at "
                                     "= datetime('now') WHERE id = ?",
                                     changed->name, changed->color, changed->item_count, changed->id);
             !done)
      failed = done.error();
    if (failed)
      logging::warn(kCategoryCommands, "[shared_contacts] update_category_row 로컬 캐시 실패: {}",
                    category_db_error("error.database.update_failed", *failed).display());
  }
  platform::emit_scoped_on_handle_with(deps.app, "shared_contacts", std::nullopt, nlohmann::ordered_json());
  co_return std::move(*changed);
}

// Removes the category on the server first and from the table afterwards, so a failed request
// leaves the local row in place. Id 0 is refused as in the update.
asio::awaitable<Result<void>> delete_shared_contact_category(SharedContactsDeps deps, std::int64_t id) {
  if (id == 0) co_return std::unexpected(error::IpcError::validation("error.shared_contacts.category.reserved"));
  auto context = co_await category_context(deps);
  if (!context) co_return std::unexpected(context.error());
  const std::string url = deps.client.base + "/category/" + std::to_string(id);
  logging::debug(kCategoryClient, "[shared_contacts] DELETE {}", url);
  std::optional<json> no_body;
  // The empty optional is enough here, since the DELETE branch does not touch the body.
  auto answer = co_await category_request(deps.client, *context, CategoryMethod::del, url, std::move(no_body));
  if (!answer) co_return std::unexpected(answer.error());
  {
    // Deleting a row that is not in the table counts as success. A database failure is logged, and
    // the command still succeeds because the server has already removed the category.
    auto conn = co_await deps.client.pool->acquire();
    std::optional<db::DbError> failed;
    if (!conn) failed = conn.error();
    else if (auto done = db::execute(conn->get(), "DELETE FROM shared_contact_categories WHERE id = ?", id); !done)
      failed = done.error();
    if (failed)
      logging::warn(kCategoryCommands, "[shared_contacts] delete_category 로컬 캐시 실패: {}",
                    category_db_error("error.database.delete_failed", *failed).display());
  }
  platform::emit_scoped_on_handle_with(deps.app, "shared_contacts", std::nullopt, nlohmann::ordered_json());
  co_return Result<void>{};
}

}  // namespace commands
}  // namespace brimlet::shared_contacts
