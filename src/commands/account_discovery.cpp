// Server discovery commands: find the servers of an address, and stop a running search.
#include <nlohmann/json.hpp>

#include "account/autodiscover/cancel_registry.h"
#include "account/autodiscover/chain.h"
#include "account/manager.h"
#include "account/provisioning.h"
#include "app/app_state.h"
#include "auth/api_client.h"
#include "platform/http/client.h"
#include "commands/areas.h"
#include "logging/log.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::account";
namespace autodiscover = account::autodiscover;

// The unqualified call picks up the to_json that belongs to the outcome's type, and the ordered
// object keeps the keys in the order that function writes them.
nlohmann::ordered_json as_json(const autodiscover::EmailDiscoveryOutcome& outcome) {
  nlohmann::ordered_json out;
  to_json(out, outcome);
  return out;
}

// The chain's first step: the organisation's provisioning configuration of the address, from the backend.
asio::awaitable<std::expected<autodiscover::AppConfigCheck, error::IpcError>> backend_app_config(std::string email) {
  auto full = co_await auth::api_client::app_config_full(platform::http::ZephHttpClient::shared(), std::move(email));
  if (!full) co_return std::unexpected(full.error());
  const auto& r = full->first;
  // The values go in by position, incoming server first and SMTP after it, so this order has to
  // follow that of AppConfigCheck's members.
  co_return autodiscover::AppConfigCheck{r.server_host, r.server_port, r.auth_type, r.service_provider,
                                         r.smtp_host,   r.smtp_port,   r.smtp_security};
}

// Built on the first call and kept for the life of the process, so the reference a search holds
// stays valid across its suspensions.
const autodiscover::DiscoveryServices& discovery_services() {
  static const autodiscover::DiscoveryServices services{backend_app_config, autodiscover::process_endpoints()};
  return services;
}

// A policy refusal is answered as a normal outcome with its own status; only a failure to list the
// accounts becomes a command error here.
asio::awaitable<Outcome> discover_email_settings_body(CallContext call, Args args) {
  const auto email = args.string("email");
  const auto discovery_id = args.opt_string("discoveryId");
  logging::debug(kTarget, "[IPC discover_email_settings] discovery_id={}",
                 discovery_id ? "Some(\"" + *discovery_id + "\")" : std::string("None"));
  const auto& pool = call.state->pool;
  auto accounts = co_await account::manager::list_accounts(pool);
  if (!accounts) co_return fail(accounts.error());
  // With no account yet, both policy checks below are skipped: they apply to further accounts
  // only.
  const bool has_accounts = !accounts->empty();

  if (has_accounts) {
    auto allowed = co_await account::provisioning::ensure_sub_account_domain_allowed(pool, email);
    if (!allowed) {
      logging::warn(kTarget, "[IPC discover_email_settings] 서브 도메인 정책 거부 — 탐색 체인 미진입 email={} ({})", email,
                    allowed.error().message);
      co_return as_json(autodiscover::EmailDiscoveryOutcome::with_status("policy_denied_domain"));
    }
  }

  // Without a discoveryId this token is never registered, so cancel_email_discovery cannot reach
  // the search.
  rt::CancellationToken token;
  // Declared outside the if so that the guard lives until the coroutine ends, whichever co_return
  // it leaves by.
  std::optional<autodiscover::DiscoveryCancelGuard> guard;
  if (discovery_id) {
    auto registered = call.state->discovery->register_run(*discovery_id, token);
    guard.emplace(call.state->discovery, *discovery_id, registered.ticket);
  }
  const auto& services = discovery_services();
  // The time budget starts here, after the account list and the domain check, and is measured on
  // the clock of the same services the search receives.
  const auto deadline = services.now() + autodiscover::kDiscoveryBudget;
  auto outcome = co_await autodiscover::discover_inner(email, token, deadline, services);

  // The hosts are known only once the search has found settings, hence this second check; any
  // other outcome goes back unchanged.
  if (has_accounts && outcome.status == "found" && outcome.settings) {
    auto allowed = co_await account::provisioning::ensure_sub_account_hosts_allowed(pool, outcome.settings->imap.host,
                                                                                    outcome.settings->smtp.host);
    if (!allowed) {
      logging::warn(kTarget, "[IPC discover_email_settings] 서브 호스트 정책 거부 — 탐색 결과 폐기 email={} ({})", email,
                    allowed.error().message);
      // A fresh outcome is returned, so the refused settings do not reach the caller.
      co_return as_json(autodiscover::EmailDiscoveryOutcome::with_status("policy_denied_host"));
    }
  }
  co_return as_json(outcome);
}

asio::awaitable<Outcome> cancel_email_discovery_body(CallContext call, Args args) {
  const auto discovery_id = args.string("discoveryId");
  if (auto token = call.state->discovery->take(discovery_id)) {
    // This only signals: the command answers without waiting for the search, whose own call still
    // returns its outcome.
    token->cancel();
    logging::info(kTarget, "[IPC cancel_email_discovery] 취소 신호 발행 discovery_id={}", discovery_id);
  } else {
    logging::debug(kTarget, "[IPC cancel_email_discovery] 이미 종료된 discovery_id={}", discovery_id);
  }
  // The answer is null whether or not a search was found, so a late or repeated cancel is no
  // error.
  co_return nlohmann::json(nullptr);
}

}  // namespace

void register_account_discovery(Registry& registry) {
  registry.add_async("discover_email_settings",
                     {required("email", ArgType::string), optional("discoveryId", ArgType::string)},
                     discover_email_settings_body, Needs::state);
  registry.add_async("cancel_email_discovery", {required("discoveryId", ArgType::string)}, cancel_email_discovery_body,
                     Needs::state);
}

}  // namespace brimlet::commands
