/*
 * Talks to the signature service over GraphQL and translates its replies into signature records.
 * Each mutation builds its variables, goes through one shared helper that gets a token and posts
 * the document, and then has its reply checked for the operation's own success flag, since a
 * completed request can still carry a refusal. HTML is wrapped as EML on the way out and extracted
 * from EML on the way in. The list query handles its token itself, because there a missing token
 * is a normal outcome and not an error. A separate function stores a signature on this device
 * alone, without any request.
 */
#include "mail/signature/server_api.h"

#include <nlohmann/json.hpp>

#include "account/ids.h"
#include "account/main_resolver.h"
#include "auth/rework/refresh_fn.h"
#include "auth/rework/token_provider.h"
#include "logging/log.h"
#include "mail/signature/eml.h"
#include "mail/signature/storage.h"
#include "platform/graphql/graphql.h"
#include "platform/http/endpoints.h"

namespace brimlet::mail::signature::server_api {

// The parser below reads these field names literally, so renaming or aliasing one here makes its
// value come back empty there without an error.
const std::string_view kListDocument = R"(
        query allUserSignatures {
            allUserSignatures {
                edges {
                    node {
                        id
                        signatureId
                        default
                        signature {
                            id
                            title
                            content
                        }
                    }
                }
            }
        }
    )";

// Asks for the new signature back as well as `ok`, because the id assigned by the server is taken
// from this reply.
const std::string_view kCreateDocument = R"(
        mutation createSignature($signatureData: SignatureCreateInput!) {
            createSignature(signatureData: $signatureData) {
                signature { id title content }
                ok
            }
        }
    )";

const std::string_view kUpdateDocument = R"(
        mutation updateSignature($signatureGid: String!, $signatureData: SignatureUpdateInput!) {
            updateSignature(signatureGid: $signatureGid, signatureData: $signatureData) {
                ok
            }
        }
    )";

const std::string_view kDeleteDocument = R"(
        mutation deleteSignature($signatureGids: [String!]) {
            deleteSignature(signatureGids: $signatureGids) { ok }
        }
    )";

// Answers with `result` where the other mutations answer with `ok`, which is why its caller checks
// the reply differently.
const std::string_view kDefaultDocument = R"(
        mutation defaultSignature($signatureGid: String!, $isDefault: Boolean) {
            defaultSignature(signatureGid: $signatureGid, isDefault: $isDefault) { result }
        }
    )";

namespace {

using error::IpcError;
using Json = nlohmann::json;
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::signature";
constexpr std::uint32_t kMutationRetries = 3;

// Looks up a member without ever failing: a value that is not an object, or a missing key, gives a
// shared empty object, so lookups can be chained through any reply. With {"edge": null}, looking
// up "edge" gives null and a further lookup in that gives the empty object. The result is a
// reference into `value`, so the JSON passed in must outlive it.
const Json& gql_member(const Json& value, const char* key) {
  static const Json kEmpty = Json::object();
  if (!value.is_object()) return kEmpty;
  auto it = value.find(key);
  return it == value.end() ? kEmpty : *it;
}

// A missing, null or non-text member reads as an empty string, so callers can't tell these from a
// text that is really empty.
std::string gql_text(const Json& value, const char* key) {
  const Json& v = gql_member(value, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The mutations' common frame: the token (its failure is the one error the caller sees), the call.
asio::awaitable<Result<Json>> post_mutation(ServerContext ctx, std::string account_id, std::string_view document,
                                            Json variables) {
  // The view in `document` is used only after this suspension, so it must refer to text that lives
  // on. Callers pass the constants above; the other arguments are held by value in the coroutine.
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  if (!token) co_return std::unexpected(IpcError::internal("error.signature.oauth_required"));
  auto refresh = make_refresh_fn(ctx, account_id);
  auto data = co_await platform::graphql::post_graphql_authed(ctx.client, graphql_url(), account_id,
                                                              std::move(*token), std::string(document),
                                                              std::move(variables), std::move(refresh), std::nullopt,
                                                              kMutationRetries, false);
  co_return data;
}

// Gives the part that follows the local prefix in a device-only id, with the UUID's hyphens
// removed.
std::string local_hex_id() {
  std::string id = account::new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// The reply checks are handed an object with a "data" member, while the parsers read the operation
// name at the top level. Taking the argument by value leaves the caller's copy intact for parsing
// after the check.
Json gql_wrapped(Json data) {
  Json out = Json::object();
  out["data"] = std::move(data);
  return out;
}

}  // namespace

std::string graphql_url() { return platform::http::graphql_url(platform::http::backend_endpoints().api_base); }

platform::http::RefreshFn make_refresh_fn(const ServerContext& ctx, const std::string& account_id) {
  return auth::rework::refresh_fn::make_rework_refresh_fn(ctx.pool, ctx.app, ctx.client, account_id);
}

// Gives one entry per edge, in the reply's order, with empty texts where members are missing. When
// `edges` is absent or not an array the list is simply empty.
std::vector<ServerSignature> server_signatures_from_data(const Json& data) {
  std::vector<ServerSignature> out;
  const Json& edges = gql_member(gql_member(data, "allUserSignatures"), "edges");
  if (!edges.is_array()) return out;
  for (const auto& edge : edges) {
    const Json& node = gql_member(edge, "node");
    const Json& flag = gql_member(node, "default");
    const Json& signature = gql_member(node, "signature");
    // The id and title come from the nested signature object, while the default flag belongs to
    // the node around it.
    out.push_back(ServerSignature{gql_text(signature, "id"), gql_text(signature, "title"),
                                  eml::extract_html_from_eml(gql_text(signature, "content")),
                                  flag.is_boolean() && flag.get<bool>()});
  }
  return out;
}

// The create reply carries no default flag, so the new signature is reported as not default.
ServerSignature created_from_data(const Json& data) {
  const Json& signature = gql_member(gql_member(data, "createSignature"), "signature");
  return ServerSignature{gql_text(signature, "id"), gql_text(signature, "title"),
                         eml::extract_html_from_eml(gql_text(signature, "content")), false};
}

// Has three outcomes that callers must keep apart: an error when the request fails, an empty
// optional when there is no token and nothing was asked, and a list, possibly empty, when the
// server answered. Reading the empty optional as an empty list would mistake a skipped sync for an
// account without signatures.
asio::awaitable<Result<std::optional<std::vector<ServerSignature>>>> list_server_signatures(ServerContext ctx,
                                                                                             std::string account_id) {
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx.pool, account_id);
  if (!token) {
    logging::info(kTarget, "[signature] OAuth2 토큰 없음 — 서버 서명 동기화 스킵: {}", account_id);
    co_return std::optional<std::vector<ServerSignature>>{};
  }
  auto refresh = make_refresh_fn(ctx, account_id);
  // The null JSON stands in for variables, as this query declares none.
  auto data = co_await platform::graphql::post_graphql_authed(ctx.client, graphql_url(), account_id,
                                                              std::move(*token), std::string(kListDocument), Json(),
                                                              std::move(refresh), std::nullopt, 3, true);
  if (!data) co_return std::unexpected(data.error());
  co_return std::optional<std::vector<ServerSignature>>{server_signatures_from_data(*data)};
}

// False is a regular answer, meaning the change is to be applied on this device only; an error
// means the question itself could not be settled.
asio::awaitable<Result<bool>> server_signature_allowed(db::pool::PoolHandle pool, std::string account_id) {
  auto own = co_await account::main_resolver::has_own_server_identity(std::move(pool), account_id);
  if (!own) co_return std::unexpected(own.error());
  if (!*own) {
    logging::info(kTarget, "[signature] 자체 서버 identity 토큰 없음 — 서버 요청 생략, 로컬 변경만 적용: account_id={}",
                  account_id);
  }
  co_return *own;
}

asio::awaitable<Result<models::Signature>> local_only_signature(db::pool::PoolHandle pool, std::string account_id,
                                                                std::string title, std::string html) {
  std::string id = local_hex_id();
  // The prefix is what makes `is_local_id` recognise the row later, so it has to be part of the
  // stored id.
  auto stored = co_await storage::upsert_signature(std::move(pool), std::move(account_id),
                                                   std::string(models::kLocalPrefix) + id, std::move(title),
                                                   std::move(html), false, true, models::SignatureSource::local);
  // The storage error is placed inside an `IpcError` with the database code, so callers receive
  // the same error type as from the server calls.
  if (!stored) co_return std::unexpected(IpcError{error::ErrorCode::database, stored.error(), {}, {}});
  co_return std::move(*stored);
}

asio::awaitable<Result<ServerSignature>> create_server_signature(ServerContext ctx, std::string account_id,
                                                                 std::string title, std::string html) {
  Json variables = Json::object();
  // The library reads a braced list of pairs that each begin with a string as an object, so this
  // becomes {"title": ..., "content": ...} and not an array.
  variables["signatureData"] = Json{{"title", std::move(title)}, {"content", eml::build_eml_for_server(html)}};
  auto data = co_await post_mutation(std::move(ctx), std::move(account_id), kCreateDocument, std::move(variables));
  if (!data) co_return std::unexpected(data.error());
  // A failed request has already returned above; this catches a reply that arrived but does not
  // confirm the operation. Only after both checks is the new signature read from the reply.
  auto ok = platform::graphql::check_graphql_ok(gql_wrapped(*data), {"createSignature"});
  if (!ok) co_return std::unexpected(ok.error());
  co_return created_from_data(*data);
}

asio::awaitable<Result<void>> update_server_signature(ServerContext ctx, std::string account_id, std::string gid,
                                                      std::string title, std::string html) {
  Json variables = Json::object();
  variables["signatureGid"] = std::move(gid);
  variables["signatureData"] = Json{{"title", std::move(title)}, {"content", eml::build_eml_for_server(html)}};
  auto data = co_await post_mutation(std::move(ctx), std::move(account_id), kUpdateDocument, std::move(variables));
  if (!data) co_return std::unexpected(data.error());
  auto ok = platform::graphql::check_graphql_ok(gql_wrapped(*data), {"updateSignature"});
  if (!ok) co_return std::unexpected(ok.error());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> delete_server_signature(ServerContext ctx, std::string account_id, std::string gid) {
  Json variables = Json::object();
  // The mutation takes a list, so a single gid travels as an array of one. It is copied and not
  // moved because the log lines below still need it.
  variables["signatureGids"] = Json::array({gid});
  auto data = co_await post_mutation(std::move(ctx), std::move(account_id), kDeleteDocument, std::move(variables));
  if (!data) co_return std::unexpected(data.error());
  auto ok = platform::graphql::check_graphql_ok(gql_wrapped(*data), {"deleteSignature"});
  if (!ok) {
    logging::warn(kTarget, "[signature] delete 서버 실패: gid={}", gid);
    co_return std::unexpected(ok.error());
  }
  logging::info(kTarget, "[signature] delete 서버 성공: gid={}", gid);
  co_return Result<void>{};
}

// Sets or clears the default mark, depending on `is_default`.
asio::awaitable<Result<void>> set_default_server_signature(ServerContext ctx, std::string account_id,
                                                           std::string gid, bool is_default) {
  Json variables = Json::object();
  variables["signatureGid"] = std::move(gid);
  variables["isDefault"] = is_default;
  auto data = co_await post_mutation(std::move(ctx), std::move(account_id), kDefaultDocument, std::move(variables));
  if (!data) co_return std::unexpected(data.error());
  auto result = platform::graphql::check_graphql_no_errors(gql_wrapped(*data));
  if (!result) co_return std::unexpected(result.error());
  // `result` tells whether the operation succeeded, not the new state, so clearing the mark must
  // also answer true. A missing, null or false value becomes an error even when the reply lists
  // none.
  const Json& flag = gql_member(gql_member(*data, "defaultSignature"), "result");
  if (!flag.is_boolean() || !flag.get<bool>()) {
    co_return std::unexpected(
        IpcError::network_with_detail("error.platform.graphql.op_failed", "defaultSignature result is not true"));
  }
  co_return Result<void>{};
}

}  // namespace brimlet::mail::signature::server_api
