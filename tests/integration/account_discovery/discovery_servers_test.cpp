// Discovery against real servers on loopback: an HTTPS server with a test CA of its own for autoconfiguration
// documents, and dnsmasq for SRV and MX answers. Both are started by the suite and stopped after it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "account/autodiscover/chain.h"
#include "account/autodiscover/dns_lookup.h"
#include "account/autodiscover/http_client.h"
#include "rt/runtime.h"
#include "rt/task.h"

// Runs the discovery code against two child processes on loopback, a Python HTTPS server and
// dnsmasq, set up once for the whole suite. Suite setup makes the certificates, writes the route
// table, starts both processes and waits until their ports accept connections. Before each test
// the endpoints are pointed at these servers, so a test calls the real lookup functions and
// compares the result with the routes and records configured here. What the client sent is read
// back from one request log that the tests share and do not clear. A failed setup is kept as text
// and turns each test into a skip.
extern char** environ;

namespace brimlet::account::autodiscover {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ports are offsets from one macro, so a base of 20000 gives 20010 for HTTPS and 20011 for
// DNS. The same constants start the servers, probe them and build the URLs.
constexpr int kHttpsPort = BRIMLET_DISCOVERY_PORT_BASE + 10;
constexpr int kDnsPort = BRIMLET_DISCOVERY_PORT_BASE + 11;

// A file that cannot be opened reads as an empty string, so a test can poll the request log before
// it exists.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns the child's pid, or -1 if it could not be started, without waiting for it. The caller
// has to signal and reap the child, which TearDownTestSuite does.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: descriptor 1 must already be the output file
  // when it is duplicated onto 2, or stderr would go to the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn call; the null entry added after the
  // loop ends the array.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A plain TCP connect serves for both servers, since dnsmasq listens on TCP as well as UDP at its
// port.
bool accepts_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Polls every 20 ms and checks once more after the deadline, so a condition that comes true during
// the last sleep still counts.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The SMTP host is built by prefixing the IMAP one: "imap.example.test" gives
// "smtp.imap.example.test", which is the odd-looking name the tests expect.
std::string imap_document(const std::string& host) {
  return "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"x\">"
         "<incomingServer type=\"imap\"><hostname>" + host + "</hostname><port>993</port>"
         "<socketType>SSL</socketType><username>%EMAILADDRESS%</username></incomingServer>"
         "<outgoingServer type=\"smtp\"><hostname>smtp." + host + "</hostname><port>587</port>"
         "<socketType>STARTTLS</socketType></outgoingServer></emailProvider></clientConfig>";
}

// The directory, the setup error and the pids are static and live as long as the suite; the
// runtime, endpoints and services are made anew for each test.
class DiscoveryServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and creates
    // the directory under the resulting name.
    std::string pattern = (fs::temp_directory_path() / "brimlet-discovery-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    const auto d = dir_.string();
    // A test CA and a server certificate for localhost signed by it.
    const std::string make_certs =
        "cd '" + d + "' && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
        "-days 2 -subj /CN=discovery-test-ca && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
        "-subj /CN=localhost && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
        "-extfile san.ext";
    // The parentheses make the redirection cover the whole chain of commands, so certs.log holds
    // the output of whichever openssl step failed.
    if (std::system(("(" + make_certs + ") > '" + d + "/certs.log' 2>&1").c_str()) != 0) {
      setup_error_ = "openssl failed: " + read_file(dir_ / "certs.log");
      return;
    }
    // Written before the server is spawned, so the file is complete whenever the server reads it.
    write_routes();
    https_pid_ = spawn({"python3", BRIMLET_DISCOVERY_SERVER_SCRIPT, std::to_string(kHttpsPort), d + "/server.pem",
                        d + "/server.key", d + "/routes.json", d + "/requests.log"},
                       dir_ / "https.out");
    // Debian keeps dnsmasq in /usr/sbin, which is not on every user's PATH.
    const std::string dnsmasq = fs::exists("/usr/sbin/dnsmasq") ? "/usr/sbin/dnsmasq" : "dnsmasq";
    // -k keeps dnsmasq in the foreground, so the pid held here is the server's own and not that of
    // a parent that exits. The empty configuration, --no-resolv and --no-hosts keep the machine's
    // DNS setup out of the answers, and --local stops queries for the listed domains from being
    // forwarded. The numbers of an --srv-host entry are port, priority and weight.
    dns_pid_ = spawn({dnsmasq, "-k", "--conf-file=/dev/null", "--port=" + std::to_string(kDnsPort),
                      "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv", "--no-hosts", "--pid-file=",
                      "--user=" + std::string(std::getenv("USER") ? std::getenv("USER") : "root"),
                      "--local=/starttls.test/tls.test/imaponly.test/mxhosted.test/provider.test/example.test/"
                      "hang.test/dav.test/",
                      "--srv-host=_imap._tcp.starttls.test,imap.starttls.test,143,10,0",
                      "--srv-host=_submission._tcp.starttls.test,smtp.starttls.test.,587,10,0",
                      "--srv-host=_imaps._tcp.tls.test,backup.tls.test,993,20,100",
                      "--srv-host=_imaps._tcp.tls.test,imap.tls.test,9993,10,1",
                      "--srv-host=_imap._tcp.tls.test,never.tls.test,143,0,0",
                      "--srv-host=_submission._tcp.tls.test,smtp.tls.test,465,10,0",
                      "--srv-host=_imaps._tcp.imaponly.test,imap.imaponly.test,993,10,0",
                      "--srv-host=_caldavs._tcp.dav.test,dav.test,443,0,0",
                      "--txt-record=_caldavs._tcp.dav.test,txtvers=1,path=/cal/dav/",
                      "--srv-host=_carddavs._tcp.dav.test,dav.test,443,0,0",
                      "--txt-record=_carddavs._tcp.dav.test,path=https://elsewhere.test/cards/",
                      "--mx-host=mxhosted.test,mx1.Mail.Provider.test,10",
                      "--mx-host=mxhosted.test,mx2.other.test,20", "--mx-host=example.test,mx.example.test,10"},
                     dir_ / "dns.out");
    if (https_pid_ <= 0 || dns_pid_ <= 0) {
      setup_error_ = "could not start the test servers";
      return;
    }
    // A successful spawn does not mean the port is open yet, so both are probed for up to 20 s. On
    // failure the servers' own output goes into the skip message.
    if (!eventually([] { return accepts_connections(kHttpsPort) && accepts_connections(kDnsPort); })) {
      setup_error_ = "test servers did not start: " + read_file(dir_ / "https.out") + read_file(dir_ / "dns.out");
    }
  }

  static void TearDownTestSuite() {
    for (pid_t pid : {https_pid_, dns_pid_}) {
      // The check matters because kill with -1 would signal every process the user is allowed to
      // signal. Waiting after the signal reaps the child before its directory is removed.
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    std::error_code ignored;
    // The overload with an error code does not throw, so a cleanup failure cannot fail the suite.
    fs::remove_all(dir_, ignored);
  }

  // "/two/1" reaches "/doc" after two redirects and "/three/1" only after three, which puts them
  // on either side of the redirect limit. "/at-cap" is exactly kMaxDocumentBytes long and
  // "/over-cap" one byte longer.
  static void write_routes() {
    const std::string base = "https://localhost:" + std::to_string(kHttpsPort);
    nlohmann::json routes = {
        {"/host/example.test/mail/config-v1.1.xml", {{"body", imap_document("imap.example.test")}}},
        {"/ispdb/v1.1/provider.test", {{"body", imap_document("imap.provider.test")}}},
        {"/ispdb/v1.1/hang.test", {{"hang", true}}},
        {"/doc", {{"body", imap_document("imap.redirected.test")}}},
        {"/two/1", {{"status", 302}, {"location", base + "/two/2"}}},
        {"/two/2", {{"status", 301}, {"location", "/doc"}}},
        {"/three/1", {{"status", 302}, {"location", base + "/three/2"}}},
        {"/three/2", {{"status", 307}, {"location", base + "/three/3"}}},
        {"/three/3", {{"status", 308}, {"location", base + "/doc"}}},
        {"/to-http", {{"status", 302}, {"location", "http://localhost:" + std::to_string(kHttpsPort) + "/doc"}}},
        {"/to-loopback", {{"status", 302}, {"location", "https://127.0.0.1:" + std::to_string(kHttpsPort) + "/doc"}}},
        {"/at-cap", {{"body", std::string(kMaxDocumentBytes, 'x')}}},
        {"/over-cap", {{"stream_bytes", kMaxDocumentBytes + 1}}},
    };
    // The temporary stream is closed at the end of this statement, which flushes the file.
    std::ofstream(dir_ / "routes.json") << routes.dump();
  }

  void SetUp() override {
    if (!setup_error_.empty()) GTEST_SKIP() << setup_error_;
    const std::string base = "https://localhost:" + std::to_string(kHttpsPort);
    endpoints_.ispdb_base = base + "/ispdb";
    // {domain} stays as literal text here; the request log shows it replaced, as in
    // "/host/example.test/mail/config-v1.1.xml".
    endpoints_.autoconfig_host_url = base + "/host/{domain}/mail/config-v1.1.xml";
    // No route begins with "/wk/", so this source has no document to offer in these tests.
    endpoints_.well_known_url = base + "/wk/{domain}/.well-known/autoconfig/mail/config-v1.1.xml";
    endpoints_.dns_servers = "127.0.0.1:" + std::to_string(kDnsPort);
    endpoints_.ca_file = (dir_ / "ca.pem").string();
    // Assigned last, so that services_ gets the fields set above.
    services_.endpoints = endpoints_;
  }
  void TearDown() override { runtime_.shutdown(); }

  std::string requests() const { return read_file(dir_ / "requests.log"); }

  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::block_on(runtime_.executor(), std::move(task));
  }

  // Returned by value, so a test can change a setting such as the time limit on its own object.
  DiscoveryHttpClient client() const { return *discovery_client(endpoints_); }

  static inline fs::path dir_;
  static inline std::string setup_error_;
  // -1 stands for a process that was not started; teardown skips it.
  static inline pid_t https_pid_ = -1, dns_pid_ = -1;
  rt::Runtime runtime_{2};
  DiscoveryEndpoints endpoints_;
  DiscoveryServices services_;
};

TEST_F(DiscoveryServers, DomainDocumentFoundOverHttpsWithTheAddressSentOnlyToTheDomain) {
  rt::CancellationToken token;
  auto outcome = run(discover_inner("User@Example.test", token, Clock::now() + kDiscoveryBudget, services_));
  ASSERT_EQ(outcome.status, "found");
  EXPECT_EQ(outcome.settings->source, "autoconfig");
  EXPECT_EQ(outcome.settings->imap, (ProviderServer{"imap.example.test", 993, "tls"}));
  EXPECT_EQ(outcome.settings->smtp, (ProviderServer{"smtp.imap.example.test", 587, "starttls"}));
  const auto log = requests();
  // The third-party database sees the domain in its path and nothing else; the domain's own host gets the address.
  EXPECT_NE(log.find("/ispdb/v1.1/example.test\n"), std::string::npos) << log;
  // The newline in the searched text pins the end of the logged request, so anything added after
  // the address would make the search fail.
  EXPECT_NE(log.find("/host/example.test/mail/config-v1.1.xml?emailaddress=User%40Example.test\n"), std::string::npos)
      << log;
}

TEST_F(DiscoveryServers, RedirectPolicyOnRealResponses) {
  std::atomic<bool> keep{false};
  const std::string base = "https://localhost:" + std::to_string(kHttpsPort);
  // The second hop answers with the relative location "/doc", so the client also has to resolve it
  // against the current URL.
  auto two = client().get(base + "/two/1", keep);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->status, 200);
  EXPECT_NE(two->body.find("imap.redirected.test"), std::string::npos);

  const std::pair<const char*, const char*> refused[] = {{"/three/1", "redirect 횟수 초과"},
                                                         {"/to-http", "https 전용 — 다운그레이드 차단"},
                                                         {"/to-loopback", "사설/루프백 주소 리다이렉트 차단"}};
  for (const auto& [path, message] : refused) {
    auto answer = client().get(base + path, keep);
    ASSERT_FALSE(answer) << path;
    EXPECT_NE(answer.error().message.find(message), std::string::npos) << path << ": " << answer.error().message;
  }
}

TEST_F(DiscoveryServers, BodyCapStopsTheReadWhileStreaming) {
  std::atomic<bool> keep{false};
  const std::string base = "https://localhost:" + std::to_string(kHttpsPort);
  // The cap is inclusive: a body of exactly kMaxDocumentBytes is still delivered whole.
  auto at_cap = client().get(base + "/at-cap", keep);
  ASSERT_TRUE(at_cap) << at_cap.error().message;
  EXPECT_EQ(at_cap->body.size(), kMaxDocumentBytes);

  // The server sends one byte over the cap and then holds the connection open: only a read that stops at the cap
  // ends before the request's time limit.
  auto patient = client();
  // Raised well above the 30 s bound checked below, so that a timeout cannot pass for a stop at
  // the cap.
  patient.limit = 60s;
  const auto start = Clock::now();
  auto over = patient.get(base + "/over-cap", keep);
  EXPECT_LT(Clock::now() - start, 30s);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpFailure::Kind::body_too_large);
  EXPECT_GT(over.error().received, kMaxDocumentBytes);

  // An HTTP error status is still an answer: the call succeeds and the caller has to look at the
  // status.
  auto missing = client().get(base + "/absent", keep);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(DiscoveryServers, SrvAnswersResolveAsTheRecordsSay) {
  auto starttls = run(discover_via_srv(endpoints_, "starttls.test"));
  ASSERT_TRUE(starttls);
  EXPECT_EQ(starttls->source, "srv");
  EXPECT_EQ(starttls->imap, (ProviderServer{"imap.starttls.test", 143, "starttls"}));
  EXPECT_EQ(starttls->smtp, (ProviderServer{"smtp.starttls.test", 587, "starttls"}));

  // "_imaps._tcp" is present, so the "_imap._tcp" record is never used; the lower priority wins.
  auto tls = run(discover_via_srv(endpoints_, "tls.test"));
  ASSERT_TRUE(tls);
  // Priority 10 with weight 1 beats priority 20 with weight 100, so weight does not override
  // priority.
  EXPECT_EQ(tls->imap, (ProviderServer{"imap.tls.test", 9993, "tls"}));
  // Both domains publish SMTP under "_submission._tcp"; port 465 reads as "tls" here, while 587
  // gave "starttls" above.
  EXPECT_EQ(tls->smtp, (ProviderServer{"smtp.tls.test", 465, "tls"}));

  EXPECT_FALSE(run(discover_via_srv(endpoints_, "imaponly.test")));  // no submission record
  EXPECT_FALSE(run(lookup_srv(endpoints_, "_imaps._tcp", "nothing.test")));
}

// A DAV service's TXT record names its context path beside the SRV record; one that would send the client to another
// host names none, and a service without the record has none.
TEST_F(DiscoveryServers, TxtRecordsNameTheDavContextPath) {
  // dnsmasq splits the configured value at the comma into two strings, "txtvers=1" and
  // "path=/cal/dav/", so the path has to be found in the second one.
  EXPECT_EQ(run(lookup_txt_path(endpoints_, "_caldavs._tcp", "dav.test")), std::optional<std::string>("/cal/dav/"));
  EXPECT_EQ(run(lookup_txt_path(endpoints_, "_carddavs._tcp", "dav.test")), std::nullopt);
  EXPECT_EQ(run(lookup_txt_path(endpoints_, "_caldavs._tcp", "tls.test")), std::nullopt);
}

TEST_F(DiscoveryServers, MxDomainLeadsToTheDatabaseEntryOfItsProvider) {
  // The preference 10 host "mx1.Mail.Provider.test" is chosen over the preference 20 one, then
  // lowercased and cut down to "provider.test".
  EXPECT_EQ(run(lookup_mx_domain(endpoints_, "mxhosted.test")), "provider.test");
  EXPECT_FALSE(run(lookup_mx_domain(endpoints_, "starttls.test")));

  rt::CancellationToken token;
  // mxhosted.test has no document route of its own, so the result has to come through its MX
  // domain and the database entry for provider.test.
  auto outcome = run(discover_inner("someone@mxhosted.test", token, Clock::now() + kDiscoveryBudget, services_));
  ASSERT_EQ(outcome.status, "found");
  EXPECT_EQ(outcome.settings->source, "mx-ispdb");
  EXPECT_EQ(outcome.settings->imap.host, "imap.provider.test");
  EXPECT_NE(requests().find("/ispdb/v1.1/provider.test\n"), std::string::npos);
}

TEST_F(DiscoveryServers, CancelStopsADiscoveryWaitingOnAHangingServer) {
  rt::CancellationToken token;
  // Spawned instead of run, because the test thread must stay free to cancel while the discovery
  // is waiting.
  auto task = rt::spawn(runtime_.executor(),
                        discover_inner("someone@hang.test", token, Clock::now() + kDiscoveryBudget, services_));
  // Waiting for the logged request makes sure the cancel meets a request in flight and not a
  // discovery that has yet to start.
  ASSERT_TRUE(eventually([&] { return requests().find("/ispdb/v1.1/hang.test") != std::string::npos; }));
  const auto cancelled_at = Clock::now();
  token.cancel();
  auto outcome = rt::block_on(runtime_.executor(), task.join());
  EXPECT_LT(Clock::now() - cancelled_at, 3s);  // well inside the request's own 5 s limit
  // A cancelled discovery still finishes with an outcome; the cancellation is told by its status.
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->status, "cancelled");
}

}  // namespace
}  // namespace brimlet::account::autodiscover
