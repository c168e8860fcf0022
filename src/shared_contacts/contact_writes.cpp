/*
 * Carries a contact write from the editor's JSON text to the cached detail that answers it. The
 * three commands share run_contact_write, which checks the input, binds the main account and picks
 * the matching client function; those in turn share send_contact_write, which makes the request.
 * The service's answer then supplies the id for a second fetch, and the contact from that fetch,
 * or failing that the write's own answer, is stored and read back. The change event comes last and
 * only on success, so the order of these steps matters to whoever listens for it.
 */
#include "shared_contacts/contact_writes.h"

#include <nlohmann/json.hpp>

#include <memory>

#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "mime_parser/mail/text_util.h"
#include "platform/change_events.h"
#include "platform/http/answer_limits.h"
#include "platform/http/client.h"
#include "shared_contacts/storage.h"

namespace brimlet::shared_contacts {
namespace {

using nlohmann::json;
constexpr std::string_view kWriteClientTarget = "brimlet_desktop_lib::shared_contacts::client";
constexpr std::string_view kWriteCommandsTarget = "brimlet_desktop_lib::shared_contacts::commands";

// Selects the HTTP method, the address and the retry rules together: create is POST on the
// collection, update is PUT and merge is PATCH on one contact.
enum class ContactWrite { create, update, merge };

error::IpcError write_save_failed(std::string detail) {
  return error::IpcError::network_with_detail("error.shared_contacts.save_failed", std::move(detail));
}

// What every attempt's form is built from, copied once for the whole request.
struct ContactFormInputs {
  std::string data;
  std::optional<client::PhotoFilePayload> photo;
};

// Expects "data" to be JSON already, as run_contact_write makes sure, and sends it as it stands.
// For a create the id is not used.
asio::awaitable<client::Result<json>> send_contact_write(client::ClientContext ctx, models::MainContext context,
                                                         ContactWrite kind, std::string id, std::string data,
                                                         std::optional<client::PhotoFilePayload> photo) {
  // The limit itself is allowed: 102400 bytes go through, 102401 are refused. The raw photo is
  // measured, not the form around it.
  if (photo && photo->bytes.size() > client::kMaxPhotoBytes)
    co_return std::unexpected(error::IpcError::photo_too_large(photo->bytes.size(), client::kMaxPhotoBytes));
  const bool create = kind == ContactWrite::create;
  // The id becomes one path segment, so it is encoded; a slash or question mark in it would
  // otherwise change which address is called.
  std::string url = create ? ctx.base + "/contact" : ctx.base + "/contact/" + client::percent_encode(id);
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, context.account_id);
  if (!token) co_return std::unexpected(token.error());
  // Built for the same account as the token above, so a renewed token cannot belong to somebody
  // else's account.
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.http, context.account_id);
  platform::http::WriteOptions options;
  for (auto& [name, value] : client::extra_headers(context)) options.extra_headers.push_back({std::move(name), std::move(value)});
  options.base_delay = platform::http::Millis(200);
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  // Only a PUT says the same thing twice: a POST repeated after a server error could make a second contact.
  options.idempotent = kind == ContactWrite::update;
  // The service's verdicts on the document and on the contact reach the editor as what they are.
  options.passthrough_statuses = create ? std::vector<std::uint16_t>{400} : std::vector<std::uint16_t>{400, 404};
  // The builder may run once per attempt, so its inputs are shared and const: no attempt can use
  // up the document or photo, and copying the builder copies a pointer instead of the photo.
  // "data" and "photo" are moved from here on and must not be read again.
  auto inputs = std::make_shared<const ContactFormInputs>(ContactFormInputs{std::move(data), std::move(photo)});
  platform::http::FormBuilder builder = [inputs] { return client::build_contact_form(inputs->data, inputs->photo); };
  // Only a starting value, since the result type has to hold something; each of the three branches
  // replaces it.
  platform::http::HttpResult answer = std::unexpected(error::IpcError::internal("error.shared_contacts.save_failed"));
  if (kind == ContactWrite::create) {
    logging::debug(kWriteClientTarget, "[shared_contacts] POST {} (multipart)", url);
    answer = co_await ctx.http->post_multipart_authed_with_refresh(url, context.account_id, *token, std::move(builder),
                                                                   std::move(refresh), std::move(options));
  } else if (kind == ContactWrite::update) {
    logging::debug(kWriteClientTarget, "[shared_contacts] PUT {} (multipart)", url);
    answer = co_await ctx.http->put_multipart_authed_with_refresh(url, context.account_id, *token, std::move(builder),
                                                                  std::move(refresh), std::move(options));
  } else {
    logging::debug(kWriteClientTarget, "[shared_contacts] PATCH {} (multipart merge)", url);
    answer = co_await ctx.http->patch_multipart_authed_with_refresh(url, context.account_id, *token, std::move(builder),
                                                                    std::move(refresh), std::move(options));
  }
  if (!answer) co_return std::unexpected(answer.error());
  const int status = answer->status();
  // Both statuses are handled before the body is read, so the text of a refusal is never taken for
  // a contact.
  if (status == 400) co_return std::unexpected(error::IpcError::contact_validation("HTTP 400"));
  if (status == 404) co_return std::unexpected(error::IpcError::not_found("error.shared_contacts.not_found"));
  auto read = co_await client::read_json_answer(*answer, platform::http::kDataAnswerLimit);
  if (!read.body) co_return std::unexpected(write_save_failed(read.body.error()));
  json body = std::move(*read.body);
  // Unwraps one level: {"data":{"id":7}} gives {"id":7}, while a bare {"id":7} is returned
  // unchanged. A "data" that is null is returned as null, and extract_contact_id then reports the
  // missing id.
  if (body.is_object()) {
    auto it = body.find("data");
    if (it != body.end()) co_return json(std::move(*it));
  }
  co_return body;
}

// Trims for the test only; the id itself travels on as it was given.
bool write_id_blank(std::string_view id) { return mime_parser::mail::trim_unicode_ws(id).empty(); }

// The checks that need no service come first, so a blank id or malformed JSON ends the call before
// the account is looked up or the cache is touched. Errors from later steps are returned
// unchanged.
asio::awaitable<commands::Result<models::SharedContactDetail>> run_contact_write(
    commands::SharedContactsDeps deps, ContactWrite kind, std::string id, std::string data_json,
    std::optional<client::PhotoFilePayload> photo, bool photo_delete) {
  if (kind != ContactWrite::create && write_id_blank(id))
    co_return std::unexpected(error::IpcError::validation("error.shared_contacts.save_failed"));
  // The parsed value serves only as a check. The original text is what gets sent, so member order
  // and the spelling of numbers survive, except where put_contact rewrites it to drop the photo.
  auto parsed = json_input::parse(data_json);
  if (!parsed)
    co_return std::unexpected(error::IpcError::validation_with_detail("error.shared_contacts.save_failed", parsed.error()));
  auto context = co_await commands::ensure_main_and_sync(deps);
  if (!context) co_return std::unexpected(context.error());
  // Two layers: the outer one is a failed lookup, the inner one a lookup that found no main
  // account. A write cannot go on without an account, so the second is an error too.
  if (!*context) co_return std::unexpected(error::IpcError::not_found("error.shared_contacts.no_main_account"));
  client::Result<json> written = std::unexpected(error::IpcError::internal("error.shared_contacts.save_failed"));
  if (kind == ContactWrite::create) {
    written = co_await client::post_contact(deps.client, **context, std::move(data_json), std::move(photo));
  } else if (kind == ContactWrite::update) {
    written = co_await client::put_contact(deps.client, **context, std::move(id), std::move(data_json), std::move(photo),
                                           photo_delete);
  } else {
    written = co_await client::patch_contact(deps.client, **context, std::move(id), std::move(data_json), std::move(photo));
  }
  if (!written) co_return std::unexpected(written.error());
  // "deps" is copied here rather than moved because its app handle is still needed for the event
  // below.
  auto detail = co_await commands::refetch_and_upsert_contact_detail(deps, **context, std::move(*written));
  if (!detail) co_return std::unexpected(detail.error());
  // Sent after the row is stored, so a listener that reads the cache on this event finds the new
  // contact. A failure in any earlier step returns without an event.
  platform::emit_scoped_on_handle_with(deps.app, "shared_contacts", std::nullopt, nlohmann::ordered_json());
  co_return std::move(*detail);
}

}  // namespace

namespace client {

asio::awaitable<Result<json>> post_contact(ClientContext ctx, models::MainContext context, std::string data,
                                           std::optional<PhotoFilePayload> photo) {
  auto answer = co_await send_contact_write(std::move(ctx), std::move(context), ContactWrite::create, std::string(),
                                            std::move(data), std::move(photo));
  co_return answer;
}

asio::awaitable<Result<json>> put_contact(ClientContext ctx, models::MainContext context, std::string id, std::string data,
                                          std::optional<PhotoFilePayload> photo, bool photo_delete) {
  // The flag is not passed any further, so the null in the document is how the request carries the
  // removal: {"name":"A","photo":"x"} becomes {"name":"A","photo":null}. If the rewrite yields
  // nothing, the text is sent as it was.
  if (photo_delete) {
    if (auto rewritten = inject_photo_null(data)) data = std::move(*rewritten);
  }
  auto answer = co_await send_contact_write(std::move(ctx), std::move(context), ContactWrite::update, std::move(id),
                                            std::move(data), std::move(photo));
  co_return answer;
}

asio::awaitable<Result<json>> patch_contact(ClientContext ctx, models::MainContext context, std::string id,
                                            std::string data, std::optional<PhotoFilePayload> photo) {
  auto answer = co_await send_contact_write(std::move(ctx), std::move(context), ContactWrite::merge, std::move(id),
                                            std::move(data), std::move(photo));
  co_return answer;
}

}  // namespace client

namespace commands {

// Text and integer ids end in the same form, so 42 and "42" both name the cache row "42".
Result<std::string> extract_contact_id(const json& value) {
  if (value.is_object()) {
    auto it = value.find("id");
    if (it != value.end()) {
      if (it->is_string()) return it->get<std::string>();
      if (auto n = json_input::signed_64(*it)) return std::to_string(*n);
    }
  }
  return std::unexpected(write_save_failed("response missing id"));
}

// The list row, the category pair and the raw document are stored under one id, which ties them
// together. The answer is then read from storage rather than built from "contact", so the caller
// sees what the cache holds.
asio::awaitable<Result<models::SharedContactDetail>> upsert_and_read_contact_detail(SharedContactsDeps deps, json contact) {
  auto id = extract_contact_id(contact);
  if (!id) co_return std::unexpected(id.error());
  std::vector<models::SharedContactListItem> rows{contact_cache_row(contact, *id)};
  std::vector<models::CategoryPair> category_pairs{{*id, client::category_ids_of(contact)}};
  // The whole document is kept as text beside the row, including members the row has no field for.
  std::vector<models::RawPair> raw_pairs{{*id, contact.dump()}};
  auto stored = co_await storage::upsert_contacts(deps.client.pool, std::move(rows), std::move(category_pairs),
                                                  std::move(raw_pairs));
  if (!stored) co_return std::unexpected(stored.error());
  auto detail = co_await storage::read_contact_detail(deps.client.pool, *id);
  if (!detail) co_return std::unexpected(detail.error());
  // A row that cannot be found straight after the store is reported as NOT_FOUND, never as an
  // empty detail.
  if (!*detail) co_return std::unexpected(error::IpcError::not_found("error.shared_contacts.not_found"));
  co_return std::move(**detail);
}

// The id is taken from the write's answer because a create has none before that. Without an id
// nothing is fetched or cached.
asio::awaitable<Result<models::SharedContactDetail>> refetch_and_upsert_contact_detail(SharedContactsDeps deps,
                                                                                       models::MainContext context,
                                                                                       json write_answer) {
  auto id = extract_contact_id(write_answer);
  if (!id) co_return std::unexpected(id.error());
  auto fetched = co_await client::fetch_contact(deps.client, std::move(context), *id, false);
  json source;
  // By now the service has accepted the write, so a failed fetch is logged and not returned; an
  // error here would tell the caller that the save had failed. An error and an absent contact both
  // fall back to the write's answer.
  if (!fetched) {
    logging::warn(kWriteCommandsTarget, "[shared_contacts] 쓰기 후 재조회 실패 — 쓰기 응답으로 fallback id={} err={}", *id,
                  fetched.error().message);
    source = std::move(write_answer);
  } else if (!*fetched) {
    logging::warn(kWriteCommandsTarget, "[shared_contacts] 쓰기 후 재조회 404 — 쓰기 응답으로 fallback id={}", *id);
    source = std::move(write_answer);
  } else {
    source = std::move(**fetched);
  }
  auto detail = co_await upsert_and_read_contact_detail(std::move(deps), std::move(source));
  co_return detail;
}

// There is no id yet and no earlier photo to remove, hence the empty text and the false.
asio::awaitable<Result<models::SharedContactDetail>> create_shared_contact(SharedContactsDeps deps, std::string data_json,
                                                                           std::optional<client::PhotoFilePayload> photo) {
  auto done = co_await run_contact_write(std::move(deps), ContactWrite::create, std::string(), std::move(data_json),
                                         std::move(photo), false);
  co_return done;
}

// The one command that can ask for photo removal; create and merge pass a fixed false.
asio::awaitable<Result<models::SharedContactDetail>> update_shared_contact(SharedContactsDeps deps, std::string id,
                                                                           std::string data_json,
                                                                           std::optional<client::PhotoFilePayload> photo,
                                                                           bool photo_delete) {
  auto done = co_await run_contact_write(std::move(deps), ContactWrite::update, std::move(id), std::move(data_json),
                                         std::move(photo), photo_delete);
  co_return done;
}

asio::awaitable<Result<models::SharedContactDetail>> merge_shared_contact(SharedContactsDeps deps, std::string id,
                                                                          std::string data_json,
                                                                          std::optional<client::PhotoFilePayload> photo) {
  auto done = co_await run_contact_write(std::move(deps), ContactWrite::merge, std::move(id), std::move(data_json),
                                         std::move(photo), false);
  co_return done;
}

}  // namespace commands
}  // namespace brimlet::shared_contacts
