// The shipped program's feeds with its address guard as shipped, run inside tests/support/in_feed_namespace.sh:
// a feed on feeds.test (a documentation address on this machine's loopback) is subscribed and named from its
// calendar, one on mirror.test too, while the same server's loopback address, literal or behind a name, is refused
// before any request, and no feed path reaches the log; a 1,000-event feed over HTTPS lands whole and survives its
// refreshes; a name re-pointed to loopback after its subscription is refused at the next refresh, before any
// request, and the feed's events stay. Registered only inside that namespace, where the test names resolve.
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
#include <utility>
#include <vector>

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

// A static server on every address of both families that also answers /go?<url> with a redirect there; given a
// certificate folder and the fakes' folder, it speaks HTTPS with a certificate for the test names.
const char* const kNamespaceServer = R"(import functools, http.server, os, socket, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path.startswith('/go?'):
            self.send_response(302)
            self.send_header('Location', self.path[4:])
            self.end_headers()
            return
        super().do_GET()
handler = functools.partial(Handler, directory=sys.argv[1])
class DualStack(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()
context = None
if len(sys.argv) > 3:
    sys.path.insert(0, sys.argv[4])
    import tls_setup
    cert, key = os.path.join(sys.argv[3], 'cert.pem'), os.path.join(sys.argv[3], 'key.pem')
    tls_setup.make_named_pair(cert + '.tmp', key, ['feeds.test', 'mirror.test', 'moving.test'])
    context = tls_setup.server_context(cert + '.tmp', key)
server = DualStack(('::', int(sys.argv[2])), handler)
if context is not None:
    server.socket = context.wrap_socket(server.socket, server_side=True)
    os.rename(cert + '.tmp', cert)
server.serve_forever()
)";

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

// The feed host of one case: the static server above in a folder of its own, its request log as journal.
class NamespaceFeedHost {
 public:
  explicit NamespaceFeedHost(bool tls)
      : root_(std::filesystem::temp_directory_path() /
              ("brimlet-feed-ns-" + std::to_string(::getpid()) + "-" + std::to_string(++made_))),
        port_(namespace_free_port()) {
    std::filesystem::create_directories(root_ / "served");
    const std::string script = (root_ / "serve.py").string();
    std::ofstream(script) << kNamespaceServer;
    std::string command = "exec /usr/bin/python3 '" + script + "' '" + (root_ / "served").string() + "' " +
                          std::to_string(port_);
    if (tls) command += " '" + root_.string() + "' '" + std::string(BRIMLET_SOURCE_DIR) + "/tests/fakes/zeph'";
    command += " >'" + journal_path() + "' 2>&1";
    std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>("-c"), command.data(), nullptr};
    started_ = ::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, argv.data(), environ) == 0;
    // The certificate is renamed into place once the listener is up, so its presence means both are ready.
    const auto up = std::chrono::steady_clock::now() + 20s;
    while (started_ && !(namespace_accepts("198.51.100.7", port_) && (!tls || std::filesystem::exists(ca_file()))) &&
           std::chrono::steady_clock::now() < up) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ~NamespaceFeedHost() {
    stop();
    std::filesystem::remove_all(root_);
  }
  NamespaceFeedHost(const NamespaceFeedHost&) = delete;
  NamespaceFeedHost& operator=(const NamespaceFeedHost&) = delete;

  bool started() const { return started_; }
  int port() const { return port_; }
  std::string port_text() const { return std::to_string(port_); }
  std::string ca_file() const { return (root_ / "cert.pem").string(); }
  std::string journal() const { return testing::read_file(journal_path()); }
  // The server's request lines: one per request it answered.
  std::size_t requests() const {
    std::size_t n = 0;
    const std::string text = journal();
    for (std::size_t at = text.find("\"GET "); at != std::string::npos; at = text.find("\"GET ", at + 1)) ++n;
    return n;
  }
  // Writes a feed the server serves at /<relative>.
  void serve(const std::string& relative, const std::string& text) const {
    const auto path = root_ / "served" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  // Moves a served file's modification time forward, so a conditional request for it is answered in full.
  void touch_later(const std::string& relative) const {
    const auto path = root_ / "served" / relative;
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::hours(1));
  }
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

 private:
  std::string journal_path() const { return (root_ / "journal").string(); }
  static inline int made_ = 0;
  std::filesystem::path root_;
  int port_;
  pid_t pid_ = 0;
  bool started_ = false;
};

// The namespace's main account, as a sign-in leaves it.
bool insert_namespace_main_account(const testing::Sandbox& sandbox) {
  auto conn = testing::open_app_db(sandbox, 5000ms);
  return conn
      .exec("INSERT INTO accounts (id, email, display_name, provider, is_main, created_at, updated_at) VALUES "
            "('main-id', 'me@example.org', 'Me', 'imap', 1, '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')")
      .has_value();
}

testing::Called namespace_subscribe(const testing::Sandbox& sandbox, const std::string& url) {
  return testing::call(sandbox, "subscribe_ics",
                       {{"input", {{"url", url}, {"display_name", ""}, {"color", "#3366ff"},
                                   {"refresh_interval", "every_day"}}}});
}

class FeedNamespaceSubscribe : public ::testing::Test {
 public:
  void TestBody() override {
    // python3's static server on every address: it logs each request with the address it came from.
    NamespaceFeedHost host(false);
    ASSERT_TRUE(host.started());
    host.serve("s3cr3t/team.ics", kNamespaceFeed);
    const std::string port_text = host.port_text();

    testing::Sandbox sandbox{{.prefix = "brimlet-feed-ns", .machine = std::string("feed-ns-machine")}};
    auto instance = testing::start(sandbox, "instance");
    ASSERT_EQ(testing::call(sandbox, "list_ics_subscriptions", Json::object()).code, 0);
    ASSERT_TRUE(insert_namespace_main_account(sandbox));
    const auto subscribe = [&](const std::string& url) { return namespace_subscribe(sandbox, url); };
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

    // A feed on a name with only an IPv6 address.
    auto six = subscribe("http://six.test:" + port_text + "/s3cr3t/team.ics");
    ASSERT_EQ(six.code, 0) << six.value.dump();
    // A public feed host redirecting to each blocked target: the hop is refused before it is asked.
    const std::vector<std::pair<std::string, std::string>> redirected = {
        {"http://127.0.0.1:" + port_text + "/s3cr3t/team.ics", "127.0.0.1"},
        {"http://loop.test:" + port_text + "/s3cr3t/team.ics", "loop.test"},
        {"http://[::1]:" + port_text + "/s3cr3t/team.ics", "[::1]"},
        {"http://10.0.0.1:" + port_text + "/s3cr3t/team.ics", "10.0.0.1"},
        {"http://169.254.169.254/latest/meta-data/", "169.254.169.254"},
        {"http://[::ffff:127.0.0.1]:" + port_text + "/s3cr3t/team.ics", "[::ffff:127.0.0.1]"}};
    for (const auto& [target, host] : redirected) {
      auto hop = subscribe("http://feeds.test:" + port_text + "/go?" + target);
      EXPECT_NE(hop.code, 0) << target;
      EXPECT_NE(hop.value.value("detail", "").find("address blocked"), std::string::npos) << target << ": "
                                                                                            << hop.value.dump();
    }

    auto conn = testing::open_app_db(sandbox, 5000ms);
    EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM events e JOIN calendars c ON c.id = e.calendar_id WHERE "
                                    "c.calendar_type = 'subscription'"),
              "6");
    EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM calendars WHERE calendar_type = 'subscription'"), "3");
    host.stop();
    const std::string requests = host.journal();
    // feeds.test has an address of each family: the server answers both, so either may have carried its feed.
    EXPECT_TRUE(requests.find("198.51.100.7 - -") != std::string::npos ||
                requests.find("2001:db8::7 - -") != std::string::npos)
        << requests;
    EXPECT_NE(requests.find("198.51.100.8 - -"), std::string::npos) << requests;
    EXPECT_NE(requests.find("2001:db8::7 - -"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("127.0.0.1 - -"), std::string::npos) << requests;
    EXPECT_EQ(requests.find("::1 - -"), std::string::npos) << requests;
    const std::string log = testing::read_file(sandbox.log_file()) + instance->out() + instance->err();
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  }
};
// 960 single events and 20 weekly series with one moved occurrence each: 1,000 VEVENTs, each summary led by `tag`.
std::string thousand_event_feed(const std::string& tag) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Feed test//EN\r\nX-WR-CALNAME:Team\r\n"
                     "X-WR-TIMEZONE:Asia/Seoul\r\n";
  char when[64];
  for (int i = 0; i < 960; ++i) {
    std::snprintf(when, sizeof when, "DTSTART:202601%02dT%02d%02d00Z\r\nDURATION:PT30M\r\n", 1 + i % 28, i / 28 % 24,
                  i % 2 * 30);
    text += "BEGIN:VEVENT\r\nUID:single-" + std::to_string(i) + "\r\nDTSTAMP:20251201T000000Z\r\n" + when +
            "SUMMARY:" + tag + " " + std::to_string(i) + "\r\nEND:VEVENT\r\n";
  }
  for (int i = 0; i < 20; ++i) {
    std::snprintf(when, sizeof when, "%02d", i);
    const std::string hour = when;
    text += "BEGIN:VEVENT\r\nUID:series-" + std::to_string(i) + "\r\nDTSTAMP:20251201T000000Z\r\nDTSTART:20260105T" +
            hour + "0000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\nSUMMARY:" + tag + " series " +
            std::to_string(i) + "\r\nEND:VEVENT\r\n";
    text += "BEGIN:VEVENT\r\nUID:series-" + std::to_string(i) + "\r\nDTSTAMP:20251201T000000Z\r\nRECURRENCE-ID:20260112T" +
            hour + "0000Z\r\nDTSTART:20260113T" + hour + "0000Z\r\nDURATION:PT1H\r\nSUMMARY:" + tag + " series " +
            std::to_string(i) + " moved\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

std::size_t count_events_named(const std::vector<Json>& lines, const std::string& name) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.value("event", "") == name;
  return n;
}

std::size_t count_text(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// A 1,000-event feed over HTTPS on a test name, through the running program: subscribed and named from the feed,
// its events listed, the synced entry without the device's fields, one settings push; then two refreshes, one
// answered 304 and one in full, each leaving the 1,000 events in place.
class FeedNamespaceHttps : public ::testing::Test {
 public:
  void TestBody() override {
    NamespaceFeedHost host(true);
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(std::filesystem::exists(host.ca_file())) << host.journal();
    const std::string path = "k3y-9f2c/team.ics";
    host.serve(path, thousand_event_feed("Planned"));
    testing::Sandbox sandbox{{.prefix = "brimlet-feed-ns-tls",
                              .machine = std::string("feed-ns-tls-machine"),
                              .env = {{"SSL_CERT_FILE", host.ca_file()}, {"TZ", "America/Los_Angeles"}},
                              .patience = 120s}};
    auto instance = testing::start(sandbox, "instance");
    testing::Process events(sandbox, {"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(sandbox, events)) << events.err();
    ASSERT_TRUE(insert_namespace_main_account(sandbox));
    const std::size_t changes_before = count_events_named(testing::event_lines(events), "db:calendar_changed");

    auto made = namespace_subscribe(sandbox, "https://feeds.test:" + host.port_text() + "/" + path);
    ASSERT_EQ(made.code, 0) << made.value.dump();
    EXPECT_EQ(made.value.value("display_name", ""), "Team");
    EXPECT_EQ(made.value.value("timezone", ""), "Asia/Seoul");
    EXPECT_TRUE(made.value["last_synced"].is_string()) << made.value.dump();
    const std::string id = made.value.value("id", "");
    auto conn = testing::open_app_db(sandbox, 5000ms);
    const std::string in_feed = "FROM events WHERE calendar_id = '" + id + "'";
    EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) || ' ' || COUNT(recurrence_id) " + in_feed), "1000 20");
    EXPECT_EQ(testing::scalar(conn, "SELECT summary " + in_feed + " AND uid = 'series-7' AND recurrence_id IS NOT NULL"),
              "Planned series 7 moved");
    // Masters and single events of the month; the moved occurrences stay inside their series.
    auto listed = testing::call(sandbox, "list_events", {{"request", {{"account_id", "main-id"},
                                                                      {"start", "2026-01-01T00:00:00Z"},
                                                                      {"end", "2026-03-01T00:00:00Z"}}}});
    ASSERT_EQ(listed.code, 0) << listed.value.dump();
    EXPECT_EQ(listed.value.size(), 980u);
    // The synced entry carries no device-local fields: those live in this device's feed cache.
    auto array = testing::call(sandbox, "get_setting", {{"scope", "calendar"}, {"key", "icsSubscriptions"}});
    ASSERT_EQ(array.code, 0) << array.value.dump();
    ASSERT_TRUE(array.value.is_array() && array.value.size() == 1) << array.value.dump();
    EXPECT_EQ(array.value[0]["display_name"], "Team");
    EXPECT_TRUE(array.value[0]["last_synced"].is_null()) << array.value.dump();
    EXPECT_TRUE(array.value[0]["timezone"].is_null()) << array.value.dump();
    // Announced twice: once the row exists, once the events are in.
    EXPECT_TRUE(testing::eventually([&] {
      return count_events_named(testing::event_lines(events), "db:calendar_changed") == changes_before + 2;
    }));
    EXPECT_TRUE(testing::eventually([&] {
      return count_text(testing::read_file(sandbox.log_file()), "context=subscription/subscribe") == 1;
    })) << testing::read_file(sandbox.log_file());
    const std::string ids = "SELECT COUNT(*) || ' ' || MIN(id) || ' ' || MAX(id) " + in_feed;
    const std::string kept = testing::scalar(conn, ids);
    ASSERT_EQ(host.requests(), 1u) << host.journal();

    // The cache runs out; turning the feed's sync off and on again refreshes it. The server has the same
    // file, so the conditional request is answered 304: the events stay as they are, the cache's times renew.
    const auto refresh_after_expiry = [&] {
      ASSERT_TRUE(conn.exec("UPDATE ics_cache SET expires_at = 0 WHERE subscription_id = '" + id + "'"));
      ASSERT_EQ(testing::call(sandbox, "update_ics_subscription", {{"input", {{"id", id}, {"is_sync", false}}}}).code, 0);
      ASSERT_EQ(testing::call(sandbox, "update_ics_subscription", {{"input", {{"id", id}, {"is_sync", true}}}}).code, 0);
    };
    refresh_after_expiry();
    ASSERT_TRUE(testing::eventually([&] {
      return testing::scalar(conn, "SELECT expires_at > 0 FROM ics_cache WHERE subscription_id = '" + id + "'") == "1";
    })) << host.journal();
    EXPECT_EQ(host.requests(), 2u) << host.journal();
    EXPECT_NE(host.journal().find("\" 304 "), std::string::npos) << host.journal();
    EXPECT_EQ(testing::scalar(conn, ids), kept);

    // Changed on the server: the next refresh gets the whole feed and replaces the events in one go.
    host.serve(path, thousand_event_feed("Moved"));
    host.touch_later(path);
    refresh_after_expiry();
    ASSERT_TRUE(testing::eventually([&] {
      return testing::scalar(conn, "SELECT summary " + in_feed + " AND uid = 'single-0'") == "Moved 0";
    })) << host.journal();
    EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) || ' ' || COUNT(recurrence_id) || ' ' || "
                                    "SUM(summary LIKE 'Moved %') " + in_feed),
              "1000 20 1000");
    EXPECT_EQ(host.requests(), 3u) << host.journal();
    const std::string requests = host.journal();
    EXPECT_EQ(requests.find("127.0.0.1 - -"), std::string::npos) << requests;
    const std::string log = testing::read_file(sandbox.log_file()) + instance->out() + instance->err();
    EXPECT_EQ(log.find("k3y-9f2c"), std::string::npos);
  }
};

// Points `name` at `address` in the namespace's hosts file (a bind mount: written in place, never replaced).
void repoint_namespace_name(const std::string& name, const std::string& address) {
  std::string hosts = testing::read_file("/etc/hosts");
  std::string out;
  std::size_t begin = 0;
  while (begin < hosts.size()) {
    std::size_t end = hosts.find('\n', begin);
    if (end == std::string::npos) end = hosts.size();
    const std::string line = hosts.substr(begin, end - begin);
    out += line.ends_with(" " + name) ? address + " " + name : line;
    out += '\n';
    begin = end + 1;
  }
  std::ofstream(std::string("/etc/hosts"), std::ios::trunc) << out;
}

// A feed host whose name resolves to a documentation address when it is subscribed and to 127.0.0.1 by the next
// refresh (the start-up one after a restart): that refresh is refused at the resolved address, before any
// connection, so the server (which also listens on loopback) hears nothing more, and the feed keeps its events.
class FeedNamespaceRepointed : public ::testing::Test {
 public:
  void TestBody() override {
    NamespaceFeedHost host(true);
    ASSERT_TRUE(host.started());
    host.serve("s3cr3t/moving.ics", kNamespaceFeed);
    testing::Sandbox sandbox{{.prefix = "brimlet-feed-ns-moved",
                              .machine = std::string("feed-ns-moved-machine"),
                              .env = {{"SSL_CERT_FILE", host.ca_file()}}}};
    std::string id;
    {
      auto instance = testing::start(sandbox, "instance");
      ASSERT_EQ(testing::call(sandbox, "list_ics_subscriptions", Json::object()).code, 0);
      ASSERT_TRUE(insert_namespace_main_account(sandbox));
      auto made = namespace_subscribe(sandbox, "https://moving.test:" + host.port_text() + "/s3cr3t/moving.ics");
      ASSERT_EQ(made.code, 0) << made.value.dump();
      id = made.value.value("id", "");
      instance->stop();
    }
    ASSERT_EQ(host.requests(), 1u) << host.journal();
    auto conn = testing::open_app_db(sandbox, 5000ms);
    const std::string in_feed = "SELECT COUNT(*) FROM events WHERE calendar_id = '" + id + "'";
    ASSERT_EQ(testing::scalar(conn, in_feed), "2");
    // Re-pointed, and the cache run out, so the start-up refresh must ask the host again.
    repoint_namespace_name("moving.test", "127.0.0.1");
    ASSERT_TRUE(conn.exec("UPDATE ics_cache SET expires_at = 0 WHERE subscription_id = '" + id + "'"));

    auto restarted = testing::start(sandbox, "restarted");
    const bool refused = testing::eventually([&] {
      return testing::read_file(sandbox.log_file()).find("address blocked host=moving.test addrs=[127.0.0.1:") !=
             std::string::npos;
    });
    repoint_namespace_name("moving.test", "198.51.100.7");
    ASSERT_TRUE(refused) << testing::read_file(sandbox.log_file());
    EXPECT_EQ(host.requests(), 1u) << host.journal();
    EXPECT_EQ(host.journal().find("127.0.0.1 - -"), std::string::npos) << host.journal();
    EXPECT_EQ(testing::scalar(conn, in_feed), "2");
    EXPECT_EQ(testing::scalar(conn, "SELECT COUNT(*) FROM calendars WHERE id = '" + id + "'"), "1");
    const std::string log = testing::read_file(sandbox.log_file()) + restarted->out() + restarted->err();
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
  }
};

[[maybe_unused]] const bool feed_namespace_registered = [] {
  const char* inside = std::getenv("BRIMLET_FEED_NAMESPACE");
  if (inside == nullptr || std::string(inside) != "1") return false;
  ::testing::RegisterTest("FeedNamespace", "TestNamesReachTheShippedGuardedProgram", nullptr, nullptr, __FILE__,
                          __LINE__, []() -> ::testing::Test* { return new FeedNamespaceSubscribe; });
  ::testing::RegisterTest("FeedNamespace", "AThousandEventFeedOverHttpsLandsAndItsRefreshesKeepIt", nullptr, nullptr,
                          __FILE__, __LINE__, []() -> ::testing::Test* { return new FeedNamespaceHttps; });
  ::testing::RegisterTest("FeedNamespace", "ANameRepointedToLoopbackIsRefusedAtTheNextRefresh", nullptr, nullptr,
                          __FILE__, __LINE__, []() -> ::testing::Test* { return new FeedNamespaceRepointed; });
  return true;
}();

}  // namespace
}  // namespace brimlet
