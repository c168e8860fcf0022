/*
 * Decides whether the user may edit shared contacts, asking the cheaper source first.
 * get_shared_contact_edit_permission resolves the main account, fetches its token and reads the
 * workspace setting; only when that setting is false does it ask the backend for the user's role.
 * Failures on the way to the setting are returned as errors, whereas failures while fetching the
 * role turn into "no role", which role_may_edit answers with false. No answer is kept, so each
 * call goes through the steps again.
 */
#include "shared_contacts/permission.h"

#include <nlohmann/json.hpp>

#include "auth/rework/refresh_fn.h"
#include "auth/workspace_config.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "platform/graphql/graphql.h"
#include "platform/http/endpoints.h"

namespace brimlet::shared_contacts::commands {
namespace {

constexpr std::string_view kPermissionTarget = "brimlet_desktop_lib::shared_contacts::commands";

constexpr std::string_view kRoleQuery =
    "\n"
    "        query getWorkspaceInfo($workspaceId: Int!) {\n"
    "            getWorkspaceInfo(workspaceId: $workspaceId) {\n"
    "                role\n"
    "            }\n"
    "        }\n"
    "    ";

// Reads the workspace id as a signed 64-bit number, or gives none. One leading plus is removed
// because JSON numbers cannot start with it, so "+42" gives 42. " 42" and "42 " are refused by the
// checks on the first and last character, and an empty text is refused at once.
std::optional<std::int64_t> permission_workspace_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // Digits at both ends: the JSON reader would also take blanks around them.
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.empty() || !digit(digits.back()) || !(digit(digits.front()) || digits.front() == '-')) return std::nullopt;
  return json_input::signed_64(json_input::parse_or_discarded(digits));
}

// Gives the role text, or none for each kind of failure: an unusable workspace id, a failed
// request, or an answer without a string role. The caller cannot tell these apart; the first two
// leave a warning in the log.
asio::awaitable<std::optional<std::string>> fetch_workspace_role(const SharedContactsDeps& deps,
                                                                 const models::MainContext& context, std::string token) {
  auto workspace = permission_workspace_number(context.workspace_id);
  if (!workspace) {
    logging::warn(kPermissionTarget, "[shared-contacts] workspace_id 파싱 실패로 role 조회 생략 account_id={}", context.account_id);
    co_return std::nullopt;
  }
  auto refresh = auth::rework::refresh_fn::make_rework_refresh_fn(deps.client.pool, deps.client.app, deps.client.http,
                                                                  context.account_id);
  // A base set in deps takes precedence over the configured backend endpoint.
  const std::string api_base = deps.api_base.empty() ? platform::http::backend_endpoints().api_base : deps.api_base;
  std::string url = platform::http::graphql_url(api_base);
  std::string query(kRoleQuery);
  nlohmann::json variables = nlohmann::json::object();
  // The key has to equal the $workspaceId variable declared in kRoleQuery, and it is sent as a
  // number because the query declares it as Int!.
  variables["workspaceId"] = *workspace;
  std::optional<platform::http::Millis> no_limit;
  auto data = co_await platform::graphql::post_graphql_authed(deps.client.http, std::move(url), context.account_id,
                                                              std::move(token), std::move(query), std::move(variables),
                                                              refresh, no_limit, 3, true);
  if (!data) {
    logging::warn(kPermissionTarget, "[shared-contacts] getWorkspaceInfo 조회 실패 account_id={} err={}", context.account_id,
                  data.error().debug_text());
    co_return std::nullopt;
  }
  // Each level is checked before it is read, so a null getWorkspaceInfo or a null role ends as
  // none instead of a thrown type error.
  if (!data->is_object()) co_return std::nullopt;
  auto info = data->find("getWorkspaceInfo");
  if (info == data->end() || !info->is_object()) co_return std::nullopt;
  auto role = info->find("role");
  if (role == info->end() || !role->is_string()) co_return std::nullopt;
  co_return role->get<std::string>();
}

}  // namespace

std::string_view workspace_role_query() noexcept { return kRoleQuery; }

// No role counts as not allowed, which makes a failed role lookup deny editing. The comparison is
// case-sensitive: "Admin" gives false.
bool role_may_edit(const std::optional<std::string>& role) noexcept {
  return role && (*role == "admin" || *role == "owner");
}

asio::awaitable<Result<bool>> get_shared_contact_edit_permission(SharedContactsDeps deps) {
  auto context = co_await client::resolve_main_context(deps.client.pool);
  if (!context) co_return std::unexpected(context.error());
  // Having no main account is an ordinary answer of false, not an error; the errors are kept for
  // lookups that failed.
  if (!*context) co_return false;
  auto token = co_await auth::workspace_config::fetch_access_token(deps.client.pool, (*context)->account_id);
  if (!token) {
    logging::warn(kPermissionTarget, "[shared-contacts] access token 조회 실패 account_id={} err={}", (*context)->account_id,
                  token.error().text());
    co_return std::unexpected(token.error().ipc_error("shared_contacts"));
  }
  auto payload = co_await auth::workspace_config::fetch_workspace_payload((*context)->workspace_id, *token);
  if (!payload) {
    logging::warn(kPermissionTarget, "[shared-contacts] workspace 설정 조회 실패 account_id={} err={}", (*context)->account_id,
                  payload.error().text());
    co_return std::unexpected(payload.error().ipc_error("shared_contacts"));
  }
  // A setting the payload does not carry counts as true, so only an explicit false leads to the
  // role request.
  if (payload->crm_editable_by_user.value_or(true)) co_return true;
  auto role = co_await fetch_workspace_role(deps, **context, *token);
  const bool allowed = role_may_edit(role);
  // The role is logged as a quoted JSON string inside Some(...), which keeps an empty role
  // distinguishable from None.
  logging::debug(kPermissionTarget, "[shared-contacts] 편집 권한 판정 account_id={} editable_by_user=false role={} allowed={}",
                 (*context)->account_id, role ? "Some(" + nlohmann::json(*role).dump() + ")" : std::string("None"), allowed);
  co_return allowed;
}

}  // namespace brimlet::shared_contacts::commands
