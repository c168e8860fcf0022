// A sync the user asks for answers in bounded time whatever the server does: one that never answers, one that
// drips its answer a byte a second, and a listener that accepts and never speaks TLS. The request limit is lowered
// to a few seconds; `sync_calendars` and `sync_contacts_cmd` each answer within it and 15 s, naming what they had
// not reached, while the pass goes on in the background. Syncs asked for while a pass is under way join one pass
// behind it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <expected>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_dav_program.h"
#include "integration/contacts/dav_cut_relay.h"
#include "socket_call.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Above the few seconds a user's sync waits for its re-push, so that a held write is still held when it reads.
constexpr auto kRequestLimit = 6s;
constexpr auto kAnswerBound = kRequestLimit + 15s;

// Accepts connections on a loopback port (of the kernel's choosing unless named) and holds them, never writing a
// byte.
class SilentListener {
 public:
  explicit SilentListener(std::uint16_t port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int reuse = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    socklen_t size = sizeof(at);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &size) != 0)
      return;
    port_ = ntohs(at.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        const int held = ::accept(fd_, nullptr, nullptr);
        std::lock_guard lock(mutex_);
        if (held >= 0) held_.push_back(held);
      }
    });
  }
  ~SilentListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    for (int fd : held_) ::close(fd);
  }
  int port() const { return port_; }
  std::size_t accepted() const {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int> held_;
};

class UserSyncBound : public FakeDavProgram {
 protected:
  UserSyncBound() {
    program_env["BRIMLET_DAV_REQUEST_LIMIT_MS"] = std::to_string(std::chrono::milliseconds(kRequestLimit).count());
  }

  struct Timed {
    Called called;
    std::chrono::steady_clock::duration took;
  };
  Timed timed(const std::string& command) const {
    const auto from = std::chrono::steady_clock::now();
    auto called = call(*sandbox, command, {{"accountId", account_id}});
    return {std::move(called), std::chrono::steady_clock::now() - from};
  }

  // The command answered within the bound, as what it did, naming what it had not reached with `named` in it.
  void expect_bounded(const std::string& command, const std::string& named) const {
    const auto answer = timed(command);
    const auto seconds = std::chrono::duration<double>(answer.took).count();
    EXPECT_LE(answer.took, kAnswerBound) << command << " took " << seconds << " s";
    ASSERT_EQ(answer.called.code, 0) << command << ": " << answer.called.value.dump();
    const auto unreached = answer.called.value.value("unreached", Json::array());
    ASSERT_FALSE(unreached.empty()) << command << ": " << answer.called.value.dump();
    bool names = false;
    for (const auto& what : unreached) names = names || what.get<std::string>().find(named) != std::string::npos;
    EXPECT_TRUE(names) << command << " does not name " << named << ": " << answer.called.value.dump();
    std::printf("%s answered in %.1f s: %s\n", command.c_str(), seconds, answer.called.value.dump().c_str());
  }

  std::string server_port() const { return fake.origin().substr(fake.origin().rfind(':') + 1); }
};

// How the server stops answering once the account is set up.
struct Silence {
  const char* name;
  FakeAnswer answer;
};

void PrintTo(const Silence& silence, std::ostream* out) { *out << silence.name; }

const Silence kSilences[] = {
    {"never answers", FakeAnswer{.hang = true, .times = 0}},
    {"drips a byte a second",
     FakeAnswer{.status = 207,
                .headers = {{"Content-Type", "application/xml; charset=utf-8"}},
                .body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\"><d:response>"
                        "<d:href>/dav/home/user/</d:href></d:response></d:multistatus>\n",
                .trickle_bytes = 1, .trickle_every = 1000ms, .times = 0}},
};

class SilentServer : public UserSyncBound, public ::testing::WithParamInterface<Silence> {};

TEST_P(SilentServer, HoldsNeitherSyncPastOneRequestLimit) {
  sign_in(true);
  if (HasFatalFailure()) return;
  seed(Json::array({{{"name", "a.ics"}, {"data", one_event("bound-a", "A")}}}));
  ASSERT_FALSE(switch_on().empty());
  for (const char* command : {"sync_calendars", "sync_contacts_cmd"}) {
    const auto healthy = timed(command);
    ASSERT_EQ(healthy.called.code, 0) << healthy.called.value.dump();
    EXPECT_EQ(healthy.called.value.value("unreached", Json()), Json::array()) << "a pass that ended reached everything";
  }
  // From now on every DAV request meets the silence, the first discovery's included.
  fake.script(FakeMatch{.path = "/dav/*"}, {GetParam().answer});
  expect_bounded("sync_calendars", "server https://127.0.0.1:" + server_port());
  expect_bounded("sync_contacts_cmd", "server https://127.0.0.1:" + server_port());
}

INSTANTIATE_TEST_SUITE_P(Silences, SilentServer, ::testing::ValuesIn(kSilences),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "NeverAnswers" : "DripsAByteASecond");
                         });

TEST_F(UserSyncBound, AListenerThatNeverSpeaksTlsHoldsNeitherSyncPastOneRequestLimit) {
  SilentListener listener;
  ASSERT_NE(listener.port(), 0);
  // Signed in with the listener as the account's CalDAV and CardDAV server.
  const Json server = {{"ServerAddress", "127.0.0.1"}, {"ServerPort", listener.port()}};
  fake.set_appconfig(email, Json::array({{{"appconfig_id", 7},
                                          {"AppServiceHosts", "127.0.0.1"},
                                          {"AppServicePort", peers.imaps_port},
                                          {"AppCalDAVConfiguration", server},
                                          {"AppCardDAVConfiguration", server}}}));
  auto login = call(*sandbox, "login", {{"request", {{"email", email}, {"password", "mailpw"}}}});
  ASSERT_EQ(login.code, 0) << login.value.dump();
  account_id = login.value["account_id"];
  // The first discovery after sign-in may still hold the account's sync: the answer then names that, which is
  // what it could not reach.
  const auto named = [&](const std::string& command) {
    const auto answer = timed(command);
    const auto seconds = std::chrono::duration<double>(answer.took).count();
    EXPECT_LE(answer.took, kAnswerBound) << command << " took " << seconds << " s";
    ASSERT_EQ(answer.called.code, 0) << command << ": " << answer.called.value.dump();
    const auto unreached = answer.called.value.value("unreached", Json::array());
    ASSERT_FALSE(unreached.empty()) << answer.called.value.dump();
    const std::string text = unreached.dump();
    EXPECT_TRUE(text.find(":" + std::to_string(listener.port())) != std::string::npos ||
                text.find("already under way") != std::string::npos)
        << answer.called.value.dump();
    std::printf("%s answered in %.1f s: %s\n", command.c_str(), seconds, answer.called.value.dump().c_str());
  };
  named("sync_calendars");
  named("sync_contacts_cmd");
  EXPECT_GT(listener.accepted(), 0u) << "the program never reached the listener";
}

// The account's server worked at sign-in, then its port only accepts and never completes a TLS handshake. With a
// request limit long enough that the pass gives up on its connection tries before the answer is due, each user's
// sync answers the NETWORK failure naming in its params the server it did not reach (at a short limit the answer
// at the bound names it in `unreached` instead); never a failure naming nothing. Both syncs are asked at once.
class ServerThatStopsSpeakingTls : public UserSyncBound {
 protected:
  static constexpr auto kLongLimit = 60s;
  ServerThatStopsSpeakingTls() {
    program_env["BRIMLET_DAV_REQUEST_LIMIT_MS"] = std::to_string(std::chrono::milliseconds(kLongLimit).count());
  }
};

TEST_F(ServerThatStopsSpeakingTls, IsNamedByEachUsersSync) {
  const auto origin = fake.origin();
  auto relay = std::make_unique<contacts::testing::DavCutRelay>(
      static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1))), 0ms);
  const std::uint16_t port = relay->port();
  sign_in(true, port);
  if (HasFatalFailure()) return;
  seed(Json::array({{{"name", "a.ics"}, {"data", one_event("tls-a", "A")}}}));
  ASSERT_FALSE(switch_on().empty());
  for (const char* command : {"sync_calendars", "sync_contacts_cmd"}) {
    const auto healthy = timed(command);
    ASSERT_EQ(healthy.called.code, 0) << command << ": " << healthy.called.value.dump();
  }
  relay.reset();
  SilentListener listener(port);
  ASSERT_EQ(listener.port(), port) << "the port could not be taken over";

  const std::vector<std::string> commands = {"sync_calendars", "sync_contacts_cmd"};
  std::vector<Timed> answers(commands.size());
  {
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < commands.size(); ++i)
      callers.emplace_back([&, i] { answers[i] = timed(commands[i]); });
  }
  const std::string server = "server https://127.0.0.1:" + std::to_string(port);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const auto& answer = answers[i];
    const auto seconds = std::chrono::duration<double>(answer.took).count();
    EXPECT_LE(answer.took, kLongLimit + 15s) << commands[i] << " took " << seconds << " s";
    const auto& value = answer.called.value;
    std::string named;
    if (answer.called.code == 0) {
      named = value.value("unreached", Json::array()).dump();
    } else {
      EXPECT_EQ(value.value("code", ""), "NETWORK") << commands[i] << ": " << value.dump();
      named = value.value("params", Json::object()).value("unreached", "");
    }
    EXPECT_NE(named.find(server), std::string::npos) << commands[i] << " does not name " << server << ": " << value.dump();
    std::printf("%s answered in %.1f s: %s\n", commands[i].c_str(), seconds, value.dump().c_str());
  }
  EXPECT_GT(listener.accepted(), 0u) << "the program never reached the listener";
}

// An edit whose push met a busy server waits to be sent again; the user's sync sends it first, and the server then
// takes the write and never answers. The sync waits for it only a moment, reads the calendar beside it and answers
// with what it read, naming the changes it could not yet send.
TEST_F(UserSyncBound, ARePushTheServerHoldsGoesOnBesideTheReads) {
  sign_in();
  if (HasFatalFailure()) return;
  seed(Json::array({{{"name", "a.ics"}, {"data", one_event("bound-a", "A")}}}));
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  const auto pulled = timed("sync_calendars");
  ASSERT_EQ(pulled.called.code, 0) << pulled.called.value.dump();
  const std::string event = q("SELECT id FROM events WHERE calendar_id = '" + calendar + "' AND uid = 'bound-a'");
  ASSERT_FALSE(event.empty());

  const FakeMatch puts{.method = "PUT", .path = "/dav/home/user/work/*"};
  fake.script(puts, {{.status = 503, .times = 0}});
  ASSERT_EQ(retitle_event(event, "Edited").code, 0);
  ASSERT_TRUE(eventually([&] {
    return q("SELECT push_status FROM events WHERE id = '" + event + "'") == "failed_transient";
  }, 60s, 50ms)) << q("SELECT push_status FROM events WHERE id = '" + event + "'");
  fake.clear_scripts();
  fake.script(puts, {{.hang = true, .times = 0}});
  // Another client's event, which only a read of the calendar brings.
  seed(Json::array({{{"name", "a.ics"}, {"data", one_event("bound-a", "A")}},
                    {{"name", "b.ics"}, {"data", one_event("bound-b", "B")}}}));

  const auto answer = timed("sync_calendars");
  ASSERT_EQ(answer.called.code, 0) << answer.called.value.dump();
  EXPECT_LT(answer.took, pulled.took + 6s) << "the sync waited for the write the server holds: "
                                           << std::chrono::duration<double>(answer.took).count() << " s";
  EXPECT_EQ(answer.called.value.value("unreached", Json()),
            Json::array({"local changes to https://127.0.0.1:" + server_port()}))
      << answer.called.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND uid = 'bound-b'"), "1")
      << "the calendar was not read beside the held write";
  EXPECT_EQ(q("SELECT dirty FROM events WHERE id = '" + event + "'"), "1") << "an unanswered write counted as sent";
  int sent = 0;
  for (const auto& r : fake.journal()) sent += r.method == "PUT" && r.status == 0 ? 1 : 0;
  EXPECT_EQ(sent, 1) << "the held write was sent again inside the user's sync";
}

// The descriptors the process holds open.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored))
    ++n;
  return n;
}

// Twenty users' syncs at once, each on a page connection of its own, while the server holds every DAV request past
// the answers' bound, then answers again. Each is answered at the bound naming what it had not reached; the ones that
// came while a pass was under way joined the one pass waiting behind it, so once the server answers, the home is
// listed by at most those two passes; and no caller's connection is held once its answer came.
TEST_F(UserSyncBound, SyncsAskedDuringAPassJoinOnePassBehindItAndHoldNoConnection) {
  sign_in();
  if (HasFatalFailure()) return;
  seed(Json::array({{{"name", "a.ics"}, {"data", one_event("bound-a", "A")}}}));
  ASSERT_FALSE(switch_on().empty());
  // No scheduled pass of the account during the test: every pass counted below is a user's.
  ASSERT_EQ(call(*sandbox, "set_sync_interval", {{"accountId", account_id}, {"intervalSecs", 86400}}).code, 0);
  const auto healthy = timed("sync_calendars");
  ASSERT_EQ(healthy.called.code, 0) << healthy.called.value.dump();
  const std::size_t before = open_descriptors(instance->pid());
  ASSERT_GT(before, 0u);

  constexpr int kCallers = 20;
  fake.script(FakeMatch{.path = "/dav/*"}, {{.delay = kAnswerBound + 10s, .times = 0, .apply = true}});
  fake.clear_journal();
  std::vector<std::expected<Json, std::string>> answers(kCallers, std::unexpected(std::string("not answered")));
  std::vector<std::chrono::steady_clock::duration> took(kCallers);
  {
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        const auto from = std::chrono::steady_clock::now();
        answers[i] = socket_call(*sandbox, "sync_calendars", {{"accountId", account_id}}, kAnswerBound + 30s);
        took[i] = std::chrono::steady_clock::now() - from;
      });
    }
    for (auto& c : callers) c.join();
  }
  for (int i = 0; i < kCallers; ++i) {
    ASSERT_TRUE(answers[i]) << "caller " << i << ": " << answers[i].error();
    EXPECT_LE(took[i], kAnswerBound) << "caller " << i << " took " << std::chrono::duration<double>(took[i]).count();
    ASSERT_TRUE(answers[i]->contains("ok")) << answers[i]->dump();
    EXPECT_FALSE((*answers[i])["ok"].value("unreached", Json::array()).empty()) << answers[i]->dump();
  }
  // Every caller has its answer and has closed; the passes still wait for the server.
  std::size_t answered = 0;
  EXPECT_TRUE(eventually([&] {
    answered = open_descriptors(instance->pid());
    return answered <= before + 10;
  }, 10s, 250ms)) << before << " descriptors before the calls, " << answered << " once they were answered";
  fake.clear_scripts();

  // The passes run once the server answers; wait until the home has gone unlisted for a while.
  const auto home_listings = [&] {
    int n = 0;
    for (const auto& r : fake.journal()) n += r.method == "PROPFIND" && r.path == "/dav/home/user/" ? 1 : 0;
    return n;
  };
  int listed = home_listings();
  auto quiet_since = std::chrono::steady_clock::now();
  const auto give_up = quiet_since + 120s;
  while (std::chrono::steady_clock::now() < give_up &&
         (listed < 2 || std::chrono::steady_clock::now() - quiet_since < 8s)) {
    std::this_thread::sleep_for(250ms);
    const int now = home_listings();
    if (now != listed) {
      listed = now;
      quiet_since = std::chrono::steady_clock::now();
    }
  }
  EXPECT_LE(listed, 2) << "each sync asked for queued a pass of its own";
  EXPECT_GE(listed, 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = 'bound-a' AND deleted = 0"), "1");
  std::size_t after = 0;
  EXPECT_TRUE(eventually([&] {
    after = open_descriptors(instance->pid());
    return after <= before + 10;
  }, 30s, 250ms)) << before << " descriptors before the calls, " << after << " after";
  std::printf("%d syncs: the home listed %d time(s) once the server answered; %zu descriptors before, %zu once "
              "answered, %zu at the end\n",
              kCallers, listed, before, answered, after);
}

}  // namespace
}  // namespace brimlet::testing
