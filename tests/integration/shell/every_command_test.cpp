// Every command of the table, on a fresh instance, called the way no page would: with no arguments, with hostile
// values inside its records, and with each declared argument of the wrong type, holding a NUL, a megabyte long, or
// naming nothing (command_sweep.h says what each answer must be).
#include "command_sweep.h"

#include "support/fake_zeph.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;

// Commands that end or restart the instance, or hand the call to a sign-in page that waits for a person.
const std::set<std::string, std::less<>> kNotCalled{"exit_app_approved", "relaunch_app", "prepare_app_exit",
                                                    "quit_app"};

TEST(EveryCommand, HostileArgumentsAreRefusedAsTheCallersInputWithinBounds) {
  // The backend's services answer from the fake, so that a call which must ask the server asks one here.
  testing::FakeZeph fake;
  testing::SandboxOptions options{.prefix = "brimlet-every", .patience = 15s};
  options.env = fake.environment();
  options.env["BRIMLET_ZEPH_READ_RECEIPT_URL"] = fake.origin() + "/receipt";
  testing::Sandbox sandbox(options);
  auto instance = testing::start(sandbox, "instance");
  ASSERT_TRUE(testing::eventually(
      [&] { return testing::call(sandbox, "get_settings", {{"scope", "general"}}).code == 0; }, 15s));
  testing::sweep::sweep_commands(sandbox, kNotCalled, testing::sweep::all_variants);
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

}  // namespace
}  // namespace brimlet
