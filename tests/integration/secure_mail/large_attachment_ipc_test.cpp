// A large-attachment upload in a running instance, killed in the middle of the transfer: after a restart the
// file is unchanged, the service holds one cut upload and nothing was sent again.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "integration/auth_session/session_env.h"
#include "integration/secure_mail/backend_mail_fixture.h"
#include "platform/ipc_client.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using rt::testing::eventually;

constexpr const char* kMachine = "large-attachment-ipc-machine";

class LargeAttachmentIpc : public MailPeersTest<> {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    // A skip in the base only returns from the base's SetUp, so it has to be asked for here before
    // the peers are used.
    if (IsSkipped()) return;
    fake().reset();
    auto o = password_sign_in_sandbox(fake(), peers, "brimlet-large-attachment", kMachine);
    // The address must be in the options before the sandbox is built from them.
    o.env["BRIMLET_ZEPH_STORAGE_URL"] = fake().origin() + "/storage";
    sandbox.emplace(std::move(o));
  }

  // The user signed in before (the main account, which the backend registered); the instance the test talks to
  // starts after that.
  void start_with_main_account() {
    main_id = on_first_instance(*sandbox, [&](const Process& events) {
      return sign_in_main_account(*sandbox, fake(), peers, events,
                                  "attachment-main" + std::to_string(::getpid()) + "@corp.test");
    });
    ASSERT_FALSE(main_id.empty());
    instance = start(*sandbox, "instance");
  }

  // The prepare step has a path of its own and is counted separately in the test.
  std::vector<FakeRequest> uploads() const {
    auto all = fake().journal_for("/storage/api/v1/files/upload");
    return all;
  }

  std::optional<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::string main_id;
};

TEST_F(LargeAttachmentIpc, AnUploadCutOffByAKilledInstanceIsNotSentAgainAfterARestart) {
  start_with_main_account();
  const auto folder = sandbox->app_data() / "attachments";
  std::filesystem::create_directories(folder);
  const auto path = folder / "video.mp4";
  {
    // The inner scope closes the stream, so all 24 MiB are on disk before the digest is taken.
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, 'v');
    for (int i = 0; i < 24; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const auto digest = file_sha256(path);
  // Makes the service read slowly, so that the transfer is still under way when the instance is
  // killed.
  fake().configure({{"storage_read_pause_ms", 400}});
  auto client = platform::ipc::IpcClient::connect(sandbox->socket());
  ASSERT_TRUE(client);
  const Json args = {{"accountId", main_id}, {"uploadKey", "k"}, {"path", path.string()}, {"filename", "video.mp4"}};
  // The answer is not read, as the instance dies before it could give one.
  ASSERT_TRUE(client->send(Json{{"id", 1}, {"cmd", "upload_large_attachment"}, {"args", args}}.dump() + "\n"));
  ASSERT_TRUE(eventually([&] { return uploads().size() == 1; }, 20s));
  // The request is listed as soon as it begins. The extra second lets part of the body across, so
  // the cut falls inside it.
  std::this_thread::sleep_for(1s);
  ::kill(instance->pid(), SIGKILL);
  // The old process must be gone before another starts on the same sandbox.
  instance->wait();
  // At full speed again, a repeated upload would show up within the wait below.
  fake().configure({{"storage_read_pause_ms", 0}});
  instance = start(*sandbox, "restarted");
  // An answer proves that the restarted instance is running. Without it, the absence of a second
  // upload would prove nothing.
  ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).code, 0);
  std::this_thread::sleep_for(2s);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // A complete form would hold the whole file and so be larger than 24 MiB. A smaller body shows
  // that the transfer was really cut.
  EXPECT_LT(sent[0].body_size, 24u << 20);
  // A new attempt could stop after preparing, so that step is counted too.
  EXPECT_EQ(fake().journal_for("/storage/api/v1/files/upload/prepare").size(), 1u);
  EXPECT_TRUE(fake().control("GET", "/__fake/mail_services")["files"].empty());
  EXPECT_EQ(file_sha256(path), digest);
}

}  // namespace
}  // namespace brimlet::testing
