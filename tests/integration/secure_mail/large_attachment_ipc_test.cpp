// A large-attachment upload in a running instance, killed in the middle of the transfer: after a restart the
// file is unchanged, the service holds one cut upload and nothing was sent again.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <thread>

#include "account/credential.h"
#include "integration/auth_session/session_env.h"
#include "integration/secure_mail/backend_mail_fixture.h"
#include "platform/ipc_client.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"


namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using rt::testing::eventually;

constexpr const char* kMachine = "large-attachment-ipc-machine";

class LargeAttachmentIpc : public ::testing::Test {
 protected:
  LargeAttachmentIpc() {
    fake().reset();
    account::credential::testing::reset_key_for_tests(std::string(kMachine));
  }

  static SandboxOptions options() {
    SandboxOptions o{.prefix = "brimlet-large-attachment", .machine = kMachine,
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL"}};
    o.env = fake().environment();
    o.env["BRIMLET_ZEPH_STORAGE_URL"] = fake().origin() + "/storage";
    return o;
  }

  void start_with_main_account() {
    instance = start(sandbox, "instance");
    ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).value, Json::array());
    auto pair = fake().issue_tokens("boss@corp.test");
    auto access = account::credential::encrypt(pair.access);
    auto refresh = account::credential::encrypt(pair.refresh);
    ASSERT_TRUE(access && refresh);
    auto conn = open_app_db(sandbox, 5000ms);
    ASSERT_TRUE(conn.exec(
        "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_default, is_main, created_at, "
        "updated_at) VALUES ('main-id', 'boss@corp.test', 'Boss', 'imap', 'password', 1, 1, 't', 't');"
        "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, refresh_token, token_type, "
        "expires_at, created_at, updated_at) VALUES ('tok', 'main-id', 'rework', 'brimlet', '" + *access + "', '" +
        *refresh + "', 'JWT', '', 't', 't');"));
  }

  std::vector<FakeRequest> uploads() const {
    auto all = fake().journal_for("/storage/api/v1/files/upload");
    return all;
  }

  Sandbox sandbox{options()};
  std::unique_ptr<Process> instance;
};

TEST_F(LargeAttachmentIpc, AnUploadCutOffByAKilledInstanceIsNotSentAgainAfterARestart) {
  start_with_main_account();
  const auto folder = sandbox.app_data() / "attachments";
  std::filesystem::create_directories(folder);
  const auto path = folder / "video.mp4";
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, 'v');
    for (int i = 0; i < 24; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const auto digest = file_sha256(path);
  fake().configure({{"storage_read_pause_ms", 400}});
  auto client = platform::ipc::IpcClient::connect(sandbox.socket());
  ASSERT_TRUE(client);
  const Json args = {{"accountId", "main-id"}, {"uploadKey", "k"}, {"path", path.string()}, {"filename", "video.mp4"}};
  ASSERT_TRUE(client->send(Json{{"id", 1}, {"cmd", "upload_large_attachment"}, {"args", args}}.dump() + "\n"));
  ASSERT_TRUE(eventually([&] { return uploads().size() == 1; }, 20s));
  std::this_thread::sleep_for(1s);
  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  fake().configure({{"storage_read_pause_ms", 0}});
  instance = start(sandbox, "restarted");
  ASSERT_EQ(call(sandbox, "list_accounts", Json::object()).code, 0);
  std::this_thread::sleep_for(2s);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LT(sent[0].body_size, 24u << 20);
  EXPECT_EQ(fake().journal_for("/storage/api/v1/files/upload/prepare").size(), 1u);
  EXPECT_TRUE(fake().control("GET", "/__fake/mail_services")["files"].empty());
  EXPECT_EQ(file_sha256(path), digest);
}

}  // namespace
}  // namespace brimlet::testing
