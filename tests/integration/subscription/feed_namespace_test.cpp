// The shipped program's feeds with its address guard as shipped, run inside tests/support/in_feed_namespace.sh:
// a feed on feeds.test (a documentation address on this machine's loopback) is subscribed and named from its
// calendar, one on mirror.test too, while the same server's loopback address, literal or behind a name, is refused
// before any request, and no feed path reaches the log. Registered only inside that namespace, where the test names resolve.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/app_database.h"
#include "support/app_sandbox.h"

extern char** environ;

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const char* const kNamespaceFeed =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nX-WR-CALNAME:Team\r\nX-WR-TIMEZONE:Asia/Seoul\r\n"
    "BEGIN:VEVENT\r\nUID:standup\r\nDTSTART:20260105T003000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Standup\r\n"
    "END:VEVENT\r\nBEGIN:VEVENT\r\nUID:standup\r\nRECURRENCE-ID:20260106T003000Z\r\nDTSTART:20260106T013000Z\r\n"
    "SUMMARY:Standup moved\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

// A port free on every address of the namespace's loopback.
int namespace_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool namespace_accepts(const char* ip, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, ip, &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class FeedNamespaceSubscribe : public ::testing::Test {
 public:
  void TestBody() override {
    // python3's static server on every address: it logs each request with the address it came from.
    const auto root = std::filesystem::temp_directory_path() / ("brimlet-feed-ns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "s3cr3t");
    std::ofstream(root / "s3cr3t" / "team.ics", std::ios::binary) << kNamespaceFeed;
    const int port = namespace_free_port();
    const std::string port_text = std::to_string(port), served = root.string(), journal = (root / "journal").string();
    const std::string command = "exec /usr/bin/python3 -m http.server --bind 0.0.0.0 --directory '" + served + "' " +
                                port_text + " >'" + journal + "' 2>&1";
    std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()),
                            nullptr};
    pid_t server = 0;
    ASSERT_EQ(::posix_spawn(&server, "/bin/sh", nullptr, nullptr, argv.data(), environ), 0);
    const auto up = std::chrono::steady_clock::now() + 10s;
    while (!namespace_accepts("198.51.100.7", port) && std::chrono::steady_clock::now() < up) {
      std::this_thread::sleep_for(20ms);
    }

    testing::Sandbox sandbox{{.prefix = "brimlet-feed-ns", .machine = std::string("feed-ns-machine")}};
    auto instance = testing::start(sandbox, "instance");
    ASSERT_EQ(testing::call(sandbox, "list_ics_subscriptions", Json::object()).code, 0);
    {
      auto conn = testing::open_app_db(sandbox, 5000ms);
      ASSERT_TRUE(conn.exec(
          "INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
          "('main-id', 'me@example.org', 'Me', 'imap', 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')"));
    }
    const auto subscribe = [&](const std::string& url) {
      return testing::call(sandbox, "subscribe_ics",
                           {{"input", {{"url", url}, {"display_name", ""}, {"color", "#3366ff"},
                                       {"refresh_interval", "every_day"}}}});
    };
    auto made = subscribe("http://feeds.test:" + port_text + "/s3cr3t/team.ics");
    ASSERT_EQ(made.code, 0) << made.value.dump();
    EXPECT_EQ(made.value.value("display_name", ""), "Team");
    EXPECT_EQ(made.value.value("timezone", ""), "Asia/Seoul");
    auto mirrored = subscribe("http://mirror.test:" + port_text + "/s3cr3t/team.ics");
    ASSERT_EQ(mirrored.code, 0) << mirrored.value.dump();
    // The same server by its loopback address: refused before a request leaves.
    auto refused = subscribe("http://127.0.0.1:" + port_text + "/s3cr3t/team.ics");
    EXPECT_EQ(refused.value.value("detail", ""), "address blocked: 127.0.0.1") << refused.value.dump();
    // A name the system resolver answers with loopback: its address is checked too.
    auto resolved = subscribe("http://loop.test:" + port_text + "/s3cr3t/team.ics");
    EXPECT_EQ(resolved.value.value("detail", ""), "address blocked: loop.test") << resolved.value.dump();

    auto conn = testing::open_app_db(sandbox, 5000ms);
    EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM events e JOIN calendars c ON c.id = e.calendar_id WHERE "
                                    "c.calendar_type = 'subscription'"),
              "4");
    EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM calendars WHERE calendar_type = 'subscription'"), "2");
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    const std::string requests = testing::read_file(journal);
    EXPECT_NE(requests.find("198.51.100.7 - -"), std::string::npos) << requests;
    EXPECT_NE(requests.find("198.51.100.8 - -"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("127.0.0.1 - -"), std::string::npos) << requests;
    const std::string log = testing::read_file(sandbox.log_file()) + instance->out() + instance->err();
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
    std::filesystem::remove_all(root);
  }
};
[[maybe_unused]] const bool feed_namespace_registered = [] {
  const char* inside = std::getenv("BRIMLET_FEED_NAMESPACE");
  if (inside == nullptr || std::string(inside) != "1") return false;
  ::testing::RegisterTest("FeedNamespace", "TestNamesReachTheShippedGuardedProgram", nullptr, nullptr, __FILE__,
                          __LINE__, []() -> ::testing::Test* { return new FeedNamespaceSubscribe; });
  return true;
}();

}  // namespace
}  // namespace brimlet
