// The discovery chain without network: the provisioning step, presets, the budget and cancellation.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>

#include "account/autodiscover/chain.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::account::autodiscover {
namespace {

using Clock = std::chrono::steady_clock;

// Runs the discovery chain with its outside dependencies replaced: tests set the provisioning hook
// and the clock in services_ before calling discover(), and the endpoints point at loopback. That
// leaves provisioning and presets as the steps that can find settings here. The tests ahead of the
// fixture check the pieces the chain builds on: turning a provisioning answer into settings, the
// JSON form of an outcome and taking the domain from an address.
AppConfigCheck answer_with_host(std::string host, std::optional<std::int64_t> port = std::nullopt) {
  AppConfigCheck check;
  check.server_host = std::move(host);
  check.service_port = port;
  return check;
}

// The rows fill AppConfigCheck by position: IMAP host, IMAP port, sign-in method, provider name,
// SMTP host, SMTP port, SMTP transport security. Reordering its members would change what the rows
// mean.
struct AppConfigCase {
  const char* name;
  AppConfigCheck check;
  ProviderServer imap, smtp;
  const char* auth_method;
};

TEST(AppConfigSettings, PortsSecurityAndAuthMethod) {
  // Missing ports become 993 and 465, and a missing SMTP host takes the IMAP one. Port 143 means
  // "starttls" for IMAP, and 587 means the same for SMTP even though that row's transport says
  // "tls". Another SMTP port, such as 2525, follows the transport security, or "tls" when there is
  // none; IMAP on 1993 stays "tls" although the transport says "starttls".
  const AppConfigCase cases[] = {
      {"defaults", {"mail.corp.test", {}, "basic", {}, {}, {}, {}},
       {"mail.corp.test", 993, "tls"}, {"mail.corp.test", 465, "tls"}, "password"},
      {"imap 143 and smtp 587 over a tls transport", {"mail.corp.test", 143, "basic", {}, "smtp.corp.test", 587, "tls"},
       {"mail.corp.test", 143, "starttls"}, {"smtp.corp.test", 587, "starttls"}, "password"},
      {"other smtp port takes the transport security", {"m", 1993, "basic", {}, {}, 2525, "starttls"},
       {"m", 1993, "tls"}, {"m", 2525, "starttls"}, "password"},
      {"other smtp port without transport security", {"m", {}, "basic", {}, {}, 2525, {}},
       {"m", 993, "tls"}, {"m", 2525, "tls"}, "password"},
      {"oauth2 without a provider name", {"m", {}, "oauth2", {}, {}, {}, {}},
       {"m", 993, "tls"}, {"m", 465, "tls"}, "oauth"},
      {"oauth2 for an own provider", {"m", {}, "oauth2", "Quorvane Mail", {}, {}, {}},
       {"m", 993, "tls"}, {"m", 465, "tls"}, "oauth"},
      {"oauth2 for Google", {"m", {}, "oauth2", "Google Workspace", {}, {}, {}},
       {"m", 993, "tls"}, {"m", 465, "tls"}, "password"},
      {"oauth2 for Microsoft", {"m", {}, "oauth2", "Microsoft 365", {}, {}, {}},
       {"m", 993, "tls"}, {"m", 465, "tls"}, "password"},
  };
  for (const auto& c : cases) {
    auto settings = settings_from_appconfig(c.check);
    ASSERT_TRUE(settings) << c.name;
    EXPECT_EQ(settings->source, "appconfig");
    EXPECT_EQ(settings->imap, c.imap) << c.name;
    EXPECT_EQ(settings->smtp, c.smtp) << c.name;
    // "oauth2" gives "oauth" when the provider is unnamed or an own one, but "password" for the
    // Google and Microsoft names.
    EXPECT_EQ(settings->auth_method, c.auth_method) << c.name;
    EXPECT_EQ(settings->username_style, "email");
    EXPECT_FALSE(settings->provider);
  }
  // An absent host and an empty one both give no settings, which lets the chain go on to the
  // presets.
  EXPECT_FALSE(settings_from_appconfig(AppConfigCheck{}));
  EXPECT_FALSE(settings_from_appconfig(answer_with_host("")));
}

// The command's answer as the web UI reads it, members in their fixed order.
TEST(DiscoveryOutcome, JsonKeepsItsMemberOrder) {
  auto settings = settings_from_appconfig(answer_with_host("mail.corp.test"));
  ASSERT_TRUE(settings);
  // ordered_json keeps insertion order, whereas plain nlohmann::json would sort the keys and hide
  // a change of order from the text comparison.
  nlohmann::ordered_json found, refused;
  to_json(found, EmailDiscoveryOutcome::found(*settings));
  to_json(refused, EmailDiscoveryOutcome::with_status("policy_denied_host"));
  EXPECT_EQ(found.dump(),
            R"({"status":"found","settings":{"source":"appconfig","imap":{"host":"mail.corp.test","port":993,)"
            R"("security":"tls"},"smtp":{"host":"mail.corp.test","port":465,"security":"tls"},)"
            R"("username_style":"email","auth_method":"password","provider":null}})");
  // Without settings the member is still written, as null.
  EXPECT_EQ(refused.dump(), R"({"status":"policy_denied_host","settings":null})");
}

TEST(MailDomain, AfterTheLastAtTrimmedAndLowercased) {
  EXPECT_EQ(mail_domain_of("a@b@Example.COM "), "example.com");
  EXPECT_FALSE(mail_domain_of("no-at-sign"));
  // A part after the "@" that trims to nothing counts as no domain, like an address without "@".
  EXPECT_FALSE(mail_domain_of("user@  "));
}

class ChainTest : public ::testing::Test {
 protected:
  ChainTest() : runtime_(2) {
    // Nothing listens on port 1 of loopback: a document request that is made fails at once.
    services_.endpoints.ispdb_base = "https://127.0.0.1:1";
    services_.endpoints.autoconfig_host_url = "https://127.0.0.1:1/{domain}";
    services_.endpoints.well_known_url = "https://127.0.0.1:1/{domain}";
    // Name lookups go to loopback too, so the tests do not depend on the machine's resolver.
    services_.endpoints.dns_servers = "127.0.0.1:1";
  }
  // Shutting down here comes before the members are destroyed. The runtime is declared first and
  // so destroyed last; without this call it would still be running while the hooks and the counter
  // went away.
  ~ChainTest() override { runtime_.shutdown(); }

  EmailDiscoveryOutcome discover(std::string email, rt::CancellationToken token = {}) {
    // The deadline is taken from the replaceable clock, so a test that sets now controls both the
    // deadline and the later checks against it.
    const auto deadline = services_.now() + kDiscoveryBudget;
    return rt::block_on(runtime_.executor(), discover_inner(std::move(email), token, deadline, services_));
  }

  rt::Runtime runtime_;
  DiscoveryServices services_;
  std::atomic<int> app_config_calls_{0};
};

TEST_F(ChainTest, WithoutADomainNothingIsAsked) {
  services_.app_config = [this](std::string) -> asio::awaitable<std::expected<AppConfigCheck, error::IpcError>> {
    ++app_config_calls_;
    co_return answer_with_host("mail.corp.test");
  };
  EXPECT_EQ(discover("nobody").status, "not_found");
  EXPECT_EQ(discover("nobody@ ").status, "not_found");
  // The hook would have returned a usable host, so no calls together with "not_found" shows that
  // the domain is checked before provisioning.
  EXPECT_EQ(app_config_calls_, 0);
}

TEST_F(ChainTest, ProvisioningAnswerWinsOverPresets) {
  services_.app_config = [this](std::string email) -> asio::awaitable<std::expected<AppConfigCheck, error::IpcError>> {
    ++app_config_calls_;
    // The hook receives the address as typed, capitals included. Its domain is also a preset, so
    // the "appconfig" source below proves the order of the steps.
    EXPECT_EQ(email, "Someone@GMAIL.com");
    co_return answer_with_host("mail.corp.test", 143);
  };
  auto outcome = discover("Someone@GMAIL.com");
  ASSERT_EQ(outcome.status, "found");
  EXPECT_EQ(outcome.settings->source, "appconfig");
  EXPECT_EQ(outcome.settings->imap, (ProviderServer{"mail.corp.test", 143, "starttls"}));
}

TEST_F(ChainTest, PresetDomainResolvesOfflineWhenTheBackendFailsOrIsAbsent) {
  // No backend client: the provisioning step fails and the chain goes on.
  auto outcome = discover("someone@gmail.com");
  ASSERT_EQ(outcome.status, "found");
  EXPECT_EQ(outcome.settings->source, "preset");
  EXPECT_EQ(outcome.settings->provider, "gmail");

  services_.app_config = [](std::string) -> asio::awaitable<std::expected<AppConfigCheck, error::IpcError>> {
    co_return AppConfigCheck{};  // an answer without a server host
  };
  EXPECT_EQ(discover("someone@gmail.com").settings->source, "preset");
}

TEST_F(ChainTest, SpentBudgetStopsAtTheNextCheck) {
  auto spent = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  // The first call, made by discover(), returns start, which puts the deadline at start plus the
  // budget. Once the flag is set the clock returns exactly that time, so reaching the deadline
  // already counts as spent.
  services_.now = [spent, start] { return spent->load() ? start + kDiscoveryBudget : start; };
  // The failure alone would not stop the chain, which goes on to presets after a failed
  // provisioning step. Only the clock moved by this hook explains a miss for gmail.com.
  services_.app_config = [spent](std::string) -> asio::awaitable<std::expected<AppConfigCheck, error::IpcError>> {
    spent->store(true);
    co_return std::unexpected(error::IpcError::network("error.network.timeout"));
  };
  // A preset domain: the budget check before the preset step comes first.
  EXPECT_EQ(discover("someone@gmail.com").status, "not_found");
}

TEST_F(ChainTest, CancelledBeforeOrDuringAStep) {
  rt::CancellationToken already;
  already.cancel();
  // Without the cancelled token this address would be found as a preset.
  EXPECT_EQ(discover("someone@gmail.com", already).status, "cancelled");

  // A provisioning request that never answers: cancelling the token ends the run.
  auto never = std::make_shared<rt::Notify>();
  auto started = std::make_shared<std::promise<void>>();
  // The promise is fulfilled before the wait, so the token is cancelled while this step is running
  // and not before it. A promise can be fulfilled only once, so the hook serves a single run. The
  // captures live in the stored lambda, not in the coroutine frame, so the lambda must outlive the
  // call.
  services_.app_config = [never, started](std::string) -> asio::awaitable<std::expected<AppConfigCheck, error::IpcError>> {
    started->set_value();
    co_await never->notified();
    co_return answer_with_host("unreachable");
  };
  rt::CancellationToken token;
  auto waiting = started->get_future();
  // Cancelling needs its own thread because discover() blocks this one until the run ends.
  std::thread canceller([&] {
    waiting.wait();
    token.cancel();
  });
  auto outcome = discover("someone@gmail.com", token);
  // The thread refers to local variables and must be joined before they go; destroying a joinable
  // std::thread ends the process.
  canceller.join();
  EXPECT_EQ(outcome.status, "cancelled");
  EXPECT_FALSE(outcome.settings);
}

TEST_F(ChainTest, UnknownDomainMissesEveryStep) {
  // The .invalid top-level domain is reserved and never resolves. With no provisioning hook, no
  // preset and every endpoint on loopback, each step misses and the chain ends normally.
  EXPECT_EQ(discover("someone@nowhere.invalid").status, "not_found");
}

}  // namespace
}  // namespace brimlet::account::autodiscover
