// Every command of the table on an instance signed in to a mail account (the password sign-in through the fake
// backend to the peers' Dovecot), where the bodies reach their stores and servers: `{}`, hostile values inside
// each record (an object where a text belongs, an empty record), and every id it names empty, blank, of another
// type or naming nothing, none of them sent to the backend for an empty or blank id. No answer is the program's
// fault or carries another layer's words (command_sweep.h).
#include "command_sweep.h"

#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;

// As on a fresh instance (they end or restart it), and the sign-out, which would leave the rest of the sweep signed
// out.
const std::set<std::string, std::less<>> kNotCalled{"exit_app_approved", "relaunch_app", "prepare_app_exit",
                                                    "quit_app", "logout"};

TEST(EveryCommandSignedIn, EmptyAndNestedHostileArgumentsAreRefusedInTheProgramsOwnWords) {
  const auto peers = testing::mail_peers();
  if (!peers) GTEST_SKIP() << "needs the mail_peers fixture";
  testing::FakeZeph fake;
  auto options = testing::password_sign_in_sandbox(fake, *peers, "brimlet-every-signed", "every-signed-in-machine");
  options.patience = 30s;
  options.env["BRIMLET_ZEPH_READ_RECEIPT_URL"] = fake.origin() + "/receipt";
  options.env["BRIMLET_ZEPH_SHARED_CONTACTS_URL"] = fake.origin() + "/shared";
  testing::Sandbox sandbox(options);
  constexpr const char* kUser = "sweeper@corp.test";
  fake.set_appconfig(kUser, nlohmann::json::array({{{"appconfig_id", 7}, {"workspace_id", 77},
                                                    {"AppServiceHosts", "127.0.0.1"},
                                                    {"AppServicePort", peers->imaps_port}}}));
  auto instance = testing::start(sandbox, "instance");
  auto signed_in = testing::call(sandbox, "login", {{"request", {{"email", kUser}, {"password", "mailpw"}}}});
  ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
  ASSERT_TRUE(testing::eventually([&] {
    const auto listed = testing::call(sandbox, "list_accounts", nlohmann::json::object());
    return listed.code == 0 && listed.value.is_array() && !listed.value.empty();
  }, 30s));
  testing::sweep::sweep_commands(sandbox, kNotCalled, [](const std::vector<commands::Param>& params) {
    auto variants = testing::sweep::nested_variants(params);
    auto ids = testing::sweep::id_variants(params);
    variants.insert(variants.end(), ids.begin(), ids.end());
    return variants;
  });
  // Nothing of an empty or blank id left the program: no request names the collection for an item, while an id
  // of nothing was asked of the service as the user gave it.
  bool unknown_asked = false;
  for (const auto& request : fake.journal()) {
    EXPECT_FALSE(testing::sweep::names_a_blank_segment(request.path)) << request.method << " " << request.path;
    unknown_asked = unknown_asked || request.path == "/shared/contact/restore/no-such-id-7f3a";
  }
  EXPECT_TRUE(unknown_asked) << "the shared-contacts service is not the fake's";
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

}  // namespace
}  // namespace brimlet
