// get_account_quota against the fake backend's member record: the figures as written in the record, zeros for
// every record that cannot be trusted and for every failure, and one renewal after a refused token.
#include <gtest/gtest.h>

#include <limits>

#include "commands/mail/quota.h"
#include "integration/auth_session/session_env.h"

namespace brimlet::testing {
namespace {

using commands::mail::AccountQuota;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

class Quota : public SessionTest {
 protected:
  Quota() {
    add_account("acc-1", "alice@example.com");
    pair = fake().issue_tokens("alice@example.com");
    store_pair("acc-1", pair.access, pair.refresh);
  }
  AccountQuota quota(const std::string& account = "acc-1") {
    commands::mail::QuotaContext ctx{pool, app, client(), fake().mailbox_base()};
    return run(commands::mail::get_account_quota(std::move(ctx), account));
  }
  FakeTokens pair;
};

TEST_F(Quota, FiguresAreKibibytesOfTheMemberRecord) {
  EXPECT_EQ(quota(), (AccountQuota{536870912, 1073741824}));
  auto asked = fake().journal_for("/mailbox/member");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].query, "imapinfo=true");
  bool authorised = false;
  for (const auto& [name, value] : asked[0].headers) authorised |= name == "Authorization" && value == "JWT " + pair.access;
  EXPECT_TRUE(authorised);

  struct Case {
    const char* record;
    AccountQuota want;
  } cases[] = {
      {R"({"quota": 1048576})", {0, 1073741824}},
      {R"({"quota": 0, "_quota_used": 10})", {10240, 0}},
      {R"({"quota": 1048576.0, "_quota_used": 5})", {0, 0}},
      {R"({"quota": 1e6, "_quota_used": 5})", {0, 0}},
      {R"({"quota": "1048576", "_quota_used": 5})", {0, 0}},
      {R"({"quota": -1, "_quota_used": 5})", {0, 0}},
      {R"({"quota": 100, "_quota_used": -5})", {0, 102400}},
      {R"({"quota": 100, "_quota_used": 1.5})", {0, 102400}},
      {R"({"quota": 9007199254740991, "_quota_used": 9007199254740992})", {kMax, 9007199254740991LL * 1024}},
      {R"({"quota": 9007199254740992, "_quota_used": 1})", {1024, kMax}},
      {R"({"quota": 18446744073709551615, "_quota_used": 1})", {0, 0}},
      {R"({"quota": 9223372036854775807, "_quota_used": 18446744073709551615})", {0, kMax}},
      {R"([{"quota": 1}])", {0, 0}},
      {R"(<html>maintenance</html>)", {0, 0}},
      {"", {0, 0}},
  };
  for (const auto& c : cases) {
    fake().set_member(c.record);
    EXPECT_EQ(quota(), c.want) << c.record;
  }
  // A record nested deeper than any the program reads is refused whole, as all JSON from outside is.
  fake().set_member(R"({"quota": 100, "_quota_used": 1, "x": )" + std::string(300, '[') + std::string(300, ']') + "}");
  EXPECT_EQ(quota(), AccountQuota{});
  fake().set_member(R"({"quota": 100, "_quota_used": 1, "x": )" + std::string(200, '[') + std::string(200, ']') + "}");
  EXPECT_EQ(quota(), (AccountQuota{1024, 102400}));
}

TEST_F(Quota, ARefusedTokenIsRenewedOnceAndTheRecordRead) {
  fake().expire_access(pair.access);
  EXPECT_EQ(quota(), (AccountQuota{536870912, 1073741824}));
  EXPECT_EQ(mutations("RefreshReworkToken"), 1u);
  EXPECT_EQ(fake().journal_for("/mailbox/member").size(), 2u);
  EXPECT_NE(stored_access("acc-1"), pair.access);
}

TEST_F(Quota, EveryFailureIsZeros) {
  // A server failure, a renewal the backend refuses, and an account without a backend session (never asked).
  fake().script("/mailbox/member", {{.status = 500, .json = nlohmann::json{{"code", 500}}, .times = 0}});
  EXPECT_EQ(quota(), AccountQuota{});
  fake().clear_scripts();

  fake().expire_access(pair.access);
  fake().kill_refresh(pair.refresh);
  EXPECT_EQ(quota(), AccountQuota{});

  fake().clear_journal();
  add_account("gmail-1", "bob@gmail.com", false, "gmail");
  EXPECT_EQ(quota("gmail-1"), AccountQuota{});
  EXPECT_TRUE(fake().journal_for("/mailbox/member").empty());
}

}  // namespace
}  // namespace brimlet::testing
