// A sub account's own provisioning, fetched from the fake backend only when none is stored for its address, and
// announced only when it was stored and a handle was given.
#include <gtest/gtest.h>

#include "commands/auth/sub_appconfig.h"
#include "integration/auth_session/session_env.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

class SubAppconfig : public SessionTest {
 protected:
  SubAppconfig() { add_account("sub-1", "sub@example.com", false); }
  void ensure(std::optional<platform::AppHandle> handle, const std::string& email = "sub@example.com") {
    run(commands::auth::ensure_sub_appconfig_core(pool, client(), std::move(handle), "sub-1", email));
  }
  std::size_t fetches() const { return fake().journal_for("/v1/provisioning/appconfig").size(); }
};

TEST_F(SubAppconfig, FetchesStoresAndAnnouncesOnce) {
  fake().set_appconfig("sub@example.com", Json::array({{{"appconfig_id", 4}}}));
  EventLog events(app, {"db:accounts_changed"});
  ensure(app);
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_configs WHERE email = 'sub@example.com'"), "1");
  EXPECT_TRUE(rt::testing::eventually([&] { return events.count("db:accounts_changed", R"({"account_id":null})") == 1; }));
  // Stored already, in whatever letter case: no second request.
  ensure(app, "SUB@example.com");
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(SubAppconfig, FailuresAndMissingHandleStaySilent) {
  EventLog events(app, {"db:accounts_changed"});
  fake().refuse_appconfig("sub@example.com", 404, "no such user");
  ensure(app);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_configs"), "0");
  fake().set_appconfig("sub@example.com", Json::array({{{"appconfig_id", 4}}}));
  ensure(std::nullopt);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_configs"), "1");
  EXPECT_EQ(events.count("db:accounts_changed", R"({"account_id":null})"), 0);
  // The account is gone before the answer arrives: nothing is kept for it.
  exec("DELETE FROM app_configs; DELETE FROM accounts");
  ensure(app);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_configs"), "0");
}

}  // namespace
}  // namespace brimlet::testing
