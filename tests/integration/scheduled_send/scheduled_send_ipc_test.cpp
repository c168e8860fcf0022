// Scheduled send over the socket of a running instance pointed at the fake backend: a create whose message is too
// large for a command-line argument, and a create the instance is killed in the middle of, which is never sent
// again after a restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "integration/auth_session/session_env.h"
#include "platform/ipc_client.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kMachine = "scheduled-ipc-machine";

class ScheduledSendIpc : public MailPeersTest<> {
 protected:
  void SetUp() override {
    MailPeersTest::SetUp();
    if (IsSkipped()) return;
    fake().reset();
    auto o = password_sign_in_sandbox(fake(), peers, "brimlet-scheduled", kMachine);
    o.env["BRIMLET_ZEPH_SCHEDULE_SEND_URL"] = fake().origin() + "/schedule";
    sandbox.emplace(std::move(o));
  }

  // What the user did before: signed in with a mailbox of their own (the main account, which the backend
  // registered) and added another beside it, both empty. The instance the test talks to starts after that.
  void start_with_main_account() {
    sub_id = sign_in_and_add_account(*sandbox, fake(), peers, email, "scheduled-sub" + std::to_string(::getpid()),
                                     "mailpw", peers.imaps_port);
    ASSERT_FALSE(sub_id.empty());
    for (const auto& r : fake().journal_for("/v1/auth/register/" + fake().key_version()))
      if (r.payload.value("email", "") == email) access = r.issued.value("access", "");
    ASSERT_FALSE(access.empty()) << "the sign-in registered no backend pair";
    instance = start(*sandbox, "instance");
    main_id = call(*sandbox, "get_current_account", Json::object()).value.value("id", "");
    ASSERT_FALSE(main_id.empty());
  }

  // One frame on a connection of its own; the answer line parsed with its member order.
  nlohmann::ordered_json socket_call(const std::string& command, const Json& args) {
    auto client = platform::ipc::IpcClient::connect(sandbox->socket());
    EXPECT_TRUE(client);
    if (!client) return nullptr;
    client->set_receive_limit(60s);
    EXPECT_TRUE(client->send(Json{{"id", 1}, {"cmd", command}, {"args", args}}.dump() + "\n"));
    auto line = client->read_line();
    EXPECT_TRUE(line) << line.error();
    return line ? nlohmann::ordered_json::parse(*line, nullptr, false) : nullptr;
  }

  std::vector<FakeRequest> creates() const {
    auto all = fake().journal_for("/schedule/api/v1/emails");
    std::erase_if(all, [](const FakeRequest& r) { return r.method != "POST"; });
    return all;
  }

  std::optional<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  const std::string email = "scheduled-main" + std::to_string(::getpid()) + "@corp.test";
  std::string main_id, sub_id;
  std::string access;  // of the backend pair the sign-in's registration was answered with
};

Json create_args(const std::string& account, std::size_t size) {
  Json bytes = Json::array();
  const std::string head = "From: Boss <boss@corp.test>\r\nTo: a@x.test\r\nSubject: Big\r\n\r\n";
  for (unsigned char c : head) bytes.push_back(c);
  while (bytes.size() < size) bytes.push_back('z');
  return {{"accountId", account},
          {"input", {{"scheduled_time", "2027-01-01T09:00:00Z"}, {"eml_bytes", std::move(bytes)}, {"eml_filename", "big.eml"}}}};
}

TEST_F(ScheduledSendIpc, AMebibyteMessageIsScheduledOverTheSocketAndNothingIsKeptLocally) {
  start_with_main_account();
  auto refused = socket_call("create_scheduled_email", create_args(sub_id, 16));
  EXPECT_EQ(refused["err"].value("message", ""), "error.account.main_only") << refused.dump();
  EXPECT_TRUE(creates().empty());

  auto answer = socket_call("create_scheduled_email", create_args(main_id, 1 << 20));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 500);
  EXPECT_EQ(member_names(answer["ok"].dump()),
            (std::vector<std::string>{"id", "subject", "snippet", "from_name", "from_email", "to_list", "cc_list",
                                      "bcc_list", "scheduled_time", "status"}));
  EXPECT_EQ(answer["ok"]["subject"], "Big");
  auto sent = creates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "JWT " + access);
  EXPECT_EQ(sent[0].parts[0].value("size", 0u), 1u << 20);
  auto conn = open_app_db(*sandbox, 5000ms);
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(ScheduledSendIpc, ACreateCutOffByAKilledInstanceIsNotSentAgainAfterARestart) {
  start_with_main_account();
  fake().script(FakeMatch{.method = "POST", .path = "/schedule/api/v1/emails"}, {{.hang = true, .times = 0}});
  auto client = platform::ipc::IpcClient::connect(sandbox->socket());
  ASSERT_TRUE(client);
  const Json frame{{"id", 1}, {"cmd", "create_scheduled_email"}, {"args", create_args(main_id, 64)}};
  ASSERT_TRUE(client->send(frame.dump() + "\n"));
  ASSERT_TRUE(eventually([&] { return creates().size() == 1; }, 20s));
  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  fake().clear_scripts();
  instance = start(*sandbox, "restarted");
  ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).code, 0);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(creates().size(), 1u);
  EXPECT_TRUE(fake().control("GET", "/__fake/schedule_send/state")["mails"].empty());
}

}  // namespace
}  // namespace brimlet::testing
