// An answer killed with SIGKILL between the server's acceptance and the local commit: a child copy of this test
// binary answers an invitation on the peers' Radicale through a connection that never hands the accepted PUT's
// answer back, and is killed once the server holds the answer. The row never took it, and the next sync brings it.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>

#include "commands/calendar/attendee_response.h"
#include "event_commands_fixture.h"

extern char** environ;

namespace brimlet::commands {
namespace {

constexpr const char* kAnswerCrashStore = "BRIMLET_ANSWER_CRASH_STORE";
constexpr const char* kCrashEvent = "BRIMLET_ANSWER_CRASH_EVENT";
constexpr const char* kCrashAccount = "BRIMLET_ANSWER_CRASH_ACCOUNT";  // the account the parent signed in

// The server takes the PUT; its answer is held back for good, as by a process that dies before reading it.
asio::awaitable<Answer> hold_accepted_put(std::shared_ptr<const caldav::client::DavConnection> inner,
                                          platform::http::Request request) {
  const bool put = request.method == "PUT";
  auto answer = co_await inner->send(std::move(request));
  if (put && answer && answer->status() >= 200 && answer->status() < 300) {
    for (;;) {
      asio::steady_timer wait(co_await asio::this_coro::executor, 1s);
      co_await wait.async_wait(asio::use_awaitable);
    }
  }
  co_return answer;
}

// The child: registered only in the copy the parent starts, so a normal run lists no such test.
class AnswerCrashChild : public ::testing::Test {
 public:
  void TestBody() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    account::credential::testing::reset_key_for_tests(std::string(kDavCommandsMachine));
    auto pool = test::migrated_pool(std::getenv(kAnswerCrashStore));
    auto transport = std::make_shared<caldav::client::DavTransport>();
    auto inner = caldav::client::http_client();
    auto held = std::make_shared<caldav::client::DavConnection>(*inner);
    held->send = std::bind_front(&hold_accepted_put, inner);
    transport->requests = held;
    brimlet::calendar::sync::set_transport_for_tests(transport);
    auto answered = rt::block_on(rt::process_executor(),
                                 calendar::respond_partstat_all(pool, std::nullopt, std::getenv(kCrashAccount),
                                                                std::getenv(kCrashEvent),
                                                                caldav::ical::PartstatValue::ACCEPTED, std::nullopt));
    ADD_FAILURE() << "the answer returned although its PUT answer was held: " << (answered ? "ok" : "failed");
  }
};
[[maybe_unused]] const bool answer_crash_child_registered = [] {
  if (std::getenv(kAnswerCrashStore) == nullptr) return false;
  ::testing::RegisterTest("AnswerCrashChild", "Answer", nullptr, nullptr, __FILE__, __LINE__,
                          []() -> ::testing::Test* { return new AnswerCrashChild; });
  return true;
}();

class AnswerCrash : public EventCommands {
 protected:
  // A child answering `event_id`, killed once `ready` holds; whether it held before the child ended.
  bool kill_child_answer_when(const std::string& event_id, const std::function<bool()>& ready) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kAnswerCrashStore) + "=" + dir.path().string());
    env_text.push_back(std::string(kCrashEvent) + "=" + event_id);
    env_text.push_back(std::string(kCrashAccount) + "=" + account_id);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string filter = "--gtest_filter=AnswerCrashChild.Answer";
    std::vector<char*> argv{const_cast<char*>(self.c_str()), filter.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    bool ended = false;
    const bool held = eventually(
        [&] {
          ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
          return ended || ready();
        },
        60s, 5ms);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    return held && !ended;
  }
};

TEST_F(AnswerCrash, KilledAfterTheServerTookTheAnswerTheRowFollowsAtTheNextSync) {
  const std::string uid = "inv-crash";
  const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Bob//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                           "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:20270106T090000Z\r\nDTEND:20270106T100000Z\r\n"
                           "ORGANIZER:mailto:bob@example.test\r\nATTENDEE;PARTSTAT=NEEDS-ACTION:mailto:" + user +
                           "\r\nSUMMARY:Review\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  ASSERT_TRUE(run(web().put_create(*base + prefix + "work/" + uid + ".ics", text, kEventsIcs)));
  ASSERT_TRUE(run(brimlet::calendar::sync::sync_single_calendar(pool, cal)));
  const std::string id = q("SELECT id FROM events WHERE uid = '" + uid + "'");
  ASSERT_FALSE(id.empty());

  ASSERT_TRUE(kill_child_answer_when(id, [&] { return server_text(id).find("PARTSTAT=ACCEPTED") != std::string::npos; }))
      << "the child ended before the server held its answer";
  EXPECT_EQ(q("SELECT COALESCE(self_partstat, 'none') FROM events WHERE id = '" + id + "'"), "NEEDS-ACTION")
      << "the row changes only once the server's answer arrived";

  auto pulled = run(brimlet::calendar::sync::sync_single_calendar(pool, cal));
  ASSERT_TRUE(pulled) << pulled.error();
  EXPECT_EQ(q("SELECT self_partstat FROM events WHERE id = '" + id + "'"), "ACCEPTED");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "'"), "1");
}

}  // namespace
}  // namespace brimlet::commands
