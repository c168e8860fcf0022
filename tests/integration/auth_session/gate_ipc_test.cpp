// The start gate and the network-address check over IPC, against the fake backend's notice document and ipcheck
// route: the four decisions, hiding a notice for the day, the ETag cache, a silent notice host, one ipcheck for
// concurrent callers, a 403 verdict and the 10 s wait limit; an expired token renewed by the check is announced to
// the windows.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "integration/auth_session/session_env.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kGateMachine = "gate-ipc-machine";

std::string iso(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

class GateIpc : public MailPeersTest<> {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    if (IsSkipped()) return;
    fake().reset();
    auto o = password_sign_in_sandbox(fake(), peers, "brimlet-gate", kGateMachine);
    o.env["BRIMLET_GATE_NOTICE_URL"] = fake().notice_url();
    o.env["BRIMLET_GATE_NOTICE_DOMAIN"] = "zeph.test";
    sandbox.emplace(std::move(o));
    instance = start(*sandbox, "instance");
    version = call(*sandbox, "get_build_info", Json::object()).value.value("version", "");
  }
  Json evaluate() { return call(*sandbox, "evaluate_startup_gate", Json::object()).value; }
  static std::string current_period(const std::string& extra = "") {
    const auto now = std::chrono::system_clock::now();
    return R"({"start":")" + iso(now - 1h) + R"(","end":")" + iso(now + 1h) + "\"" + extra + "}";
  }
  // The user signs in (the main account, registered with the backend by the sign-in); the access token of the
  // backend pair the registration was answered with. What the test counts of the backend's traffic starts here.
  std::string sign_in() {
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    EXPECT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
    main_id = sign_in_main_account(*sandbox, fake(), peers, *events, "boss@corp.test");
    const auto registered = fake().journal_for("/v1/auth/register/" + fake().key_version());
    EXPECT_FALSE(main_id.empty() || registered.empty());
    fake().clear_journal();
    return registered.empty() ? std::string() : registered.back().issued.value("access", "");
  }
  int restorations() const {
    int n = 0;
    for (const auto& e : event_lines(*events))
      n += e.value("event", "") == "auth:rework_restored" && e.value("payload", Json()) == Json(main_id);
    return n;
  }
  std::size_t ipchecks() const { return fake().journal_for("/mailbox/member/ipcheck").size(); }

  std::optional<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  std::string main_id;  // the signed-in account's
  std::string version;
};

TEST_F(GateIpc, DecisionsAndHidingANoticeForTheDay) {
  EXPECT_EQ(evaluate(), (Json{{"kind", "none"}}));  // no document published

  fake().set_notice(R"({"maintenance":{"active":true,"scope":["all"],"blackout_period":)" +
                        current_period(R"(,"url":"https://notice.zeph.test/m")") + "}}",
                    std::nullopt);
  EXPECT_EQ(call_text(*sandbox, "evaluate_startup_gate", Json::object()).text,
            R"({"kind":"maintenance_block","url":"https://notice.zeph.test/m"})");

  ASSERT_FALSE(version.empty());
  fake().set_notice(R"({"force_update":{"url":"http://zeph.test/u","desktop_v2":{"min_version":")" + version + ".1\"}}}",
                    std::nullopt);
  EXPECT_EQ(evaluate(), (Json{{"kind", "force_update"}, {"url", nullptr}}));
  fake().set_notice(R"({"force_update":{"desktop_v2":{"min_version":")" + version + "\"}}}", std::nullopt);
  EXPECT_EQ(evaluate(), (Json{{"kind", "none"}}));

  fake().set_notice(R"({"maintenance":{"active":true,"scope":["all"],"title":{"ko":"점검"},"notice_period":)" +
                        current_period(R"(,"modified_at":"K1")") + "}}",
                    std::nullopt);
  // The decision's members reach the client in their fixed order.
  EXPECT_EQ(call_text(*sandbox, "evaluate_startup_gate", Json::object()).text,
            R"({"kind":"notice","url":null,"key":"K1","title":{"ko":"점검"}})");
  EXPECT_EQ(call(*sandbox, "suppress_gate_notice_today", Json::object()).value, Json());
  EXPECT_EQ(evaluate()["kind"], "notice");  // nothing was stored without a key
  EXPECT_EQ(call(*sandbox, "suppress_gate_notice_today", {{"key", "K1"}}).value, Json());
  EXPECT_EQ(evaluate(), (Json{{"kind", "none"}}));
}

TEST_F(GateIpc, NotModifiedUsesTheCacheAndASilentHostIsNotWaitedFor) {
  const std::string body = R"({"maintenance":{"active":true,"scope":["all"],"blackout_period":)" + current_period() + "}}";
  fake().set_notice(body, "\"e1\"");
  EXPECT_EQ(evaluate()["kind"], "maintenance_block");
  EXPECT_EQ(evaluate()["kind"], "maintenance_block");
  auto fetched = fake().journal_for("/notice.json");
  ASSERT_EQ(fetched.size(), 2u);
  EXPECT_FALSE(fetched[0].header("if-none-match"));
  EXPECT_EQ(fetched[1].header("if-none-match"), std::optional<std::string>("\"e1\""));
  EXPECT_EQ(fetched[1].status, 304);

  fake().script("/notice.json", {{.hang = true, .times = 0}});
  const auto start = std::chrono::steady_clock::now();
  auto decided = evaluate();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(decided["kind"], "maintenance_block");  // the cached copy
  EXPECT_LT(took, 4500ms);
}

TEST_F(GateIpc, NetworkAddressCheck) {
  EXPECT_EQ(call(*sandbox, "check_ip_blocked", Json::object()).value, "not_blocked");  // no main account
  EXPECT_EQ(ipchecks(), 0u);
  ASSERT_FALSE(sign_in().empty());
  call(*sandbox, "reset_ip_block_backoff", Json::object());

  fake().script("/mailbox/member/ipcheck", {{.delay = 800ms}});
  Called first{}, second{};
  std::thread a([&] { first = call(*sandbox, "check_ip_blocked", Json::object()); });
  std::thread b([&] { second = call(*sandbox, "check_ip_blocked", {{"bypassBackoff", nullptr}}); });
  a.join();
  b.join();
  EXPECT_EQ(first.value, "not_blocked");
  EXPECT_EQ(second.value, "not_blocked");
  EXPECT_EQ(ipchecks(), 1u);

  fake().clear_scripts();
  fake().set_ipcheck(false, "office only");
  EXPECT_EQ(call(*sandbox, "check_ip_blocked", {{"bypassBackoff", true}}).value, "not_blocked");  // inside 5 s
  call(*sandbox, "reset_ip_block_backoff", Json::object());
  EXPECT_EQ(call(*sandbox, "check_ip_blocked", Json::object()).value, "blocked");

  fake().script("/mailbox/member/ipcheck", {{.status = 403, .body = std::string("<html>no</html>")}});
  call(*sandbox, "reset_ip_block_backoff", Json::object());
  EXPECT_EQ(call(*sandbox, "check_ip_blocked", Json::object()).value, "unknown");
  EXPECT_EQ(call(*sandbox, "check_ip_blocked", Json::object()).value, "unknown");  // backoff: no request
  EXPECT_EQ(ipchecks(), 3u);

  fake().clear_scripts();
  fake().script("/mailbox/member/ipcheck", {{.delay = 12s}});
  call(*sandbox, "reset_ip_block_backoff", Json::object());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(*sandbox, "check_ip_blocked", Json::object()).value, "unknown");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 11500ms);
}

TEST_F(GateIpc, AnExpiredTokenRenewedByTheCheckIsAnnounced) {
  const auto access = sign_in();
  ASSERT_FALSE(access.empty());
  const int restored = restorations();  // the sign-in's registration
  fake().expire_access(access);
  call(*sandbox, "reset_ip_block_backoff", Json::object());
  EXPECT_EQ(call(*sandbox, "check_ip_blocked", Json::object()).value, "not_blocked");
  // Refused as expired, then sent again with the renewed token. Another call of the freshly signed-in program (its
  // backend poll) may meet the expired token first and renew it; the check then goes out once, renewed already.
  const auto checks = fake().journal_for("/mailbox/member/ipcheck");
  ASSERT_FALSE(checks.empty());
  const auto carries_expired = [&](const FakeRequest& r) {
    for (const auto& [name, value] : r.headers)
      if (name == "Authorization" || name == "authorization") return value.find(access) != std::string::npos;
    return false;
  };
  if (carries_expired(checks.front())) {
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_FALSE(carries_expired(checks.back())) << "sent again with the expired token";
  } else {
    EXPECT_EQ(checks.size(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return restorations() > restored; })) << events->out();
}

}  // namespace
}  // namespace brimlet::testing
