/*
 * Finds mail settings for an address by trying sources in a fixed order and stopping at the first
 * hit: backend, presets, three autoconfiguration documents, SRV records, then the ISP database for
 * the MX domain. A failed or empty source only leads to the next one. Before each step the run
 * checks for cancellation and the time budget, and each awaited step is raced against the
 * cancellation token. discover_inner takes the domain from the address and drives a single Run.
 */
#include "account/autodiscover/chain.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "account/autodiscover/autoconfig_fetch.h"
#include "account/autodiscover/dns_lookup.h"
#include "account/autodiscover/http_client.h"
#include "ascii/ascii.h"
#include "auth/oauth2_provider/provider_name.h"
#include "logging/log.h"

namespace brimlet::account::autodiscover {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::autodiscover";

using auth::oauth2_provider::map_provider_name;

// The domain goes into URLs as a host name or a path segment: text that could end the host or the segment, or
// add a query, a user or a port, is no mail domain and takes no document step.
bool fits_in_url(std::string_view domain) {
  if (domain.empty()) return false;
  for (unsigned char c : domain) {
    const bool allowed = c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Marks the variant's first alternative, so a cancelled step cannot be mistaken for one that found
// nothing.
struct Cancelled {};

template <typename T>
asio::awaitable<std::variant<Cancelled, T>> cancellable(rt::CancellationToken token, asio::awaitable<T> step) {
  using namespace asio::experimental::awaitable_operators;
  // The `||` operator finishes with whichever side completes first and cancels the other; index 0
  // is the token. For a document step, unwinding the fetch is what sets its abandon flag and stops
  // the blocking request.
  auto raced = co_await (token.cancelled() || std::move(step));
  if (raced.index() == 0) co_return Cancelled{};
  co_return std::move(std::get<1>(raced));
}

asio::awaitable<std::expected<AppConfigCheck, error::IpcError>> app_config_step(const AppConfigLookup& lookup,
                                                                                std::string email) {
  // Without a lookup function the step fails like any other failed lookup, and the chain goes on
  // to the presets.
  if (!lookup) co_return std::unexpected(error::IpcError::internal("error.backend.client_unavailable"));
  co_return co_await lookup(std::move(email));
}

// One run of the chain; `outcome` is set by whichever step ends it.
class Run {
 public:
  // Keeps only a reference to the services, which therefore must outlive the run, including all
  // its suspensions.
  Run(std::string email, std::string domain, rt::CancellationToken token,
      std::chrono::steady_clock::time_point deadline, const DiscoveryServices& services)
      : email_(std::move(email)), domain_(std::move(domain)), token_(std::move(token)), deadline_(deadline),
        services_(services) {}

  asio::awaitable<EmailDiscoveryOutcome> run() {
    // 1. The backend's provisioning answer.
    if (auto stop = check()) co_return *stop;
    auto app_config = co_await cancellable(token_, app_config_step(services_.app_config, email_));
    if (std::holds_alternative<Cancelled>(app_config)) co_return cancelled_during_step();
    auto& answer = std::get<1>(app_config);
    // A failed lookup is logged and passed over; only an answer that names a server ends the chain
    // here.
    if (!answer) {
      logging::debug(kTarget, "[autodiscover] appconfig 조회 실패 (다음 단계): {}", answer.error().message);
    } else if (auto settings = settings_from_appconfig(*answer)) {
      logging::info(kTarget, "[autodiscover] appconfig HIT domain={} auth_method={}", domain_, settings->auth_method);
      co_return EmailDiscoveryOutcome::found(std::move(*settings));
    } else {
      logging::debug(kTarget, "[autodiscover] appconfig 응답에 server_host 없음 — 다음 단계");
    }

    // 2. The presets.
    if (auto stop = check()) co_return *stop;
    if (auto preset = providers::lookup(email_)) {
      logging::info(kTarget, "[autodiscover] provider table HIT domain={} source={}", domain_, preset->source);
      co_return EmailDiscoveryOutcome::found(std::move(*preset));
    }

    // Made only now, since the backend and preset steps do not need it. If it cannot be made, the
    // run ends here, without the DNS steps either.
    auto client = discovery_client(services_.endpoints);
    if (!client) {
      logging::warn(kTarget, "[autodiscover] HTTP 클라이언트 초기화 실패: {}", client.error());
      co_return EmailDiscoveryOutcome::not_found();
    }
    client_ = std::move(*client);

    // 3. to 5. Autoconfiguration documents.
    const auto& endpoints = services_.endpoints;
    // A domain unfit for a URL skips just the document steps; the SRV and MX lookups still run
    // with it.
    const bool url_domain = fits_in_url(domain_);
    if (auto stop = check()) co_return *stop;
    if (url_domain) {
      // No address goes to the ISP database, only the domain in the path. The next two requests go
      // to URLs expanded from the mail domain and do carry the address.
      if (auto found = co_await document(endpoints.ispdb_base + "/v1.1/" + domain_, std::nullopt, "ispdb"))
        co_return *found;
    }
    if (auto stop = check()) co_return *stop;
    if (url_domain) {
      if (auto found = co_await document(expand_domain(endpoints.autoconfig_host_url, domain_), email_, "autoconfig"))
        co_return *found;
    }
    if (auto stop = check()) co_return *stop;
    if (url_domain) {
      if (auto found = co_await document(expand_domain(endpoints.well_known_url, domain_), email_, "autoconfig"))
        co_return *found;
    }

    // 6. SRV records.
    if (auto stop = check()) co_return *stop;
    auto srv = co_await cancellable(token_, discover_via_srv(endpoints, domain_));
    if (std::holds_alternative<Cancelled>(srv)) co_return cancelled_during_step();
    // An SRV hit is final; an empty answer falls through to the MX lookup.
    if (auto& settings = std::get<1>(srv)) co_return EmailDiscoveryOutcome::found(std::move(*settings));

    // 7. The MX record's mail domain, 8. and the ISP database for it.
    if (auto stop = check()) co_return *stop;
    auto mx = co_await cancellable(token_, lookup_mx_domain(endpoints, domain_));
    if (std::holds_alternative<Cancelled>(mx)) co_return cancelled_during_step();
    const auto& mx_domain = std::get<1>(mx);
    if (!mx_domain) co_return miss();
    // The database was asked about this very domain in step 3, so a second request would bring
    // nothing new.
    if (*mx_domain == domain_) {
      logging::debug(kTarget, "[autodiscover] MX 도메인이 원 도메인과 동일 — 재조회 생략: {}", domain_);
      co_return miss();
    }
    if (auto stop = check()) co_return *stop;
    // The MX domain comes from a DNS answer, not from the address, so it needs its own check
    // before entering a path. With mail for "shop.example" handled by "host.example", the path
    // ends in "/v1.1/host.example".
    if (fits_in_url(*mx_domain)) {
      if (auto found = co_await document(endpoints.ispdb_base + "/v1.1/" + *mx_domain, std::nullopt, "mx-ispdb"))
        co_return *found;
    }
    co_return miss();
  }

 private:
  // The checks before a step: cancellation first, then the budget.
  std::optional<EmailDiscoveryOutcome> check() const {
    // Tested before the clock, so a run that is both cancelled and out of time reports cancelled,
    // not "not found".
    if (token_.is_cancelled()) {
      logging::info(kTarget, "[autodiscover] 취소로 체인 중단 domain={}", domain_);
      return EmailDiscoveryOutcome::cancelled();
    }
    // The budget is looked at between steps only: it keeps a new step from starting but does not
    // interrupt one under way.
    if (services_.now() >= deadline_) {
      logging::info(kTarget, "[autodiscover] 체인 시간 예산({}s) 초과 domain={} — 수동 폼 fallback",
                    kDiscoveryBudget.count(), domain_);
      return EmailDiscoveryOutcome::not_found();
    }
    return std::nullopt;
  }

  EmailDiscoveryOutcome cancelled_during_step() const {
    logging::info(kTarget, "[autodiscover] 취소로 진행 중 조회 중단 domain={}", domain_);
    return EmailDiscoveryOutcome::cancelled();
  }

  EmailDiscoveryOutcome miss() const {
    logging::info(kTarget, "[autodiscover] 전 단계 MISS domain={} — 수동 폼 fallback", domain_);
    return EmailDiscoveryOutcome::not_found();
  }

  // A document step: found, cancelled, or none to go on.
  asio::awaitable<std::optional<EmailDiscoveryOutcome>> document(std::string url, std::optional<std::string> email,
                                                                 std::string source) {
    // Uses client_, so it must not be called before run() has set it. The client is passed as a
    // copy and stays usable for the next document.
    auto fetched = co_await cancellable(token_, fetch_autoconfig(client_, std::move(url), std::move(email),
                                                                 std::move(source)));
    if (std::holds_alternative<Cancelled>(fetched)) co_return cancelled_during_step();
    // An empty optional from here means "go on", while a cancelled outcome is a value and ends the
    // chain, as the callers return whatever is set.
    if (auto& settings = std::get<1>(fetched)) co_return EmailDiscoveryOutcome::found(std::move(*settings));
    co_return std::nullopt;
  }

  std::string email_, domain_;
  rt::CancellationToken token_;
  std::chrono::steady_clock::time_point deadline_;
  const DiscoveryServices& services_;
  DiscoveryHttpClient client_;
};

}  // namespace

std::string auth_method_from_appconfig(const AppConfigCheck& check) {
  // A missing provider name counts as a match. "oauth2" with no name gives "oauth", but "oauth2"
  // with a name that maps to another provider gives "password".
  const bool quorvane = !check.provider_name || map_provider_name(*check.provider_name) == "quorvane";
  return check.auth_method == "oauth2" && quorvane ? "oauth" : "password";
}

std::optional<DiscoveredEmailSettings> settings_from_appconfig(const AppConfigCheck& check) {
  // An empty host counts as no answer, so the chain moves on instead of returning settings without
  // a server.
  if (!check.server_host || check.server_host->empty()) return std::nullopt;
  // With only the host "m.example" given, the result is IMAP on m.example:993 and SMTP on
  // m.example:465. Each port is settled first because the security is derived from it.
  const auto imap_port = check.service_port.value_or(993);
  const auto smtp_port = check.smtp_port.value_or(465);
  return DiscoveredEmailSettings{
      "appconfig",
      ProviderServer{*check.server_host, imap_port, security_for_port("imap", imap_port)},
      ProviderServer{check.smtp_server_address.value_or(*check.server_host), smtp_port,
                     smtp_security_for(smtp_port, check.smtp_transport_security)},
      "email",
      auth_method_from_appconfig(check),
      std::nullopt};
}

std::optional<std::string> mail_domain_of(std::string_view email) {
  // The last "@" counts, as a quoted local part may hold one: "\"a@b\"@Example.com " gives
  // "example.com". No "@", or only blanks after it, gives none.
  auto at = email.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = email.substr(at + 1);
  auto first = rest.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return std::nullopt;
  auto last = rest.find_last_not_of(" \t\r\n");
  return ascii::lower(rest.substr(first, last - first + 1));
}

asio::awaitable<EmailDiscoveryOutcome> discover_inner(std::string email, rt::CancellationToken token,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const DiscoveryServices& services) {
  // Returns its own string, so moving the address into the run below leaves the domain intact.
  auto domain = mail_domain_of(email);
  // Without a domain no step runs, not even the backend lookup.
  if (!domain) co_return EmailDiscoveryOutcome::not_found();
  // Lives in this coroutine's frame, so it stays in place while its own coroutine is suspended.
  Run run(std::move(email), std::move(*domain), std::move(token), deadline, services);
  co_return co_await run.run();
}

}  // namespace brimlet::account::autodiscover
