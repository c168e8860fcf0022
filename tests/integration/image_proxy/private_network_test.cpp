// The running program's "img-proxy" and "photo" schemes over `brimlet load`, end to end with nothing stood in for:
// the system resolver, real sockets and the system's trust, in a private network whose loopback carries public
// documentation addresses (the image and logo hosts) beside private ones where a trap records any connection. A
// name server answers per lookup, so names can resolve partly private, or public and then loopback. Where no
// namespace can be made the tests skip; the same refusals are proven against the scripted resolver by HostileHost.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/app_sandbox.h"
#include "support/image_host.h"
#include "support/private_network.h"

namespace brimlet::testing {
namespace {

// The documentation addresses the hosts answer on, and the private ones the trap listens on.
const std::vector<std::string> kLoopbackAddresses = {
    "203.0.113.10", "203.0.113.20", "2001:db8::10", "10.1.2.3",  "10.0.0.5", "169.254.169.254",
    "100.64.0.9",   "198.18.0.1",   "fd00::9",      "fd00::5"};
const std::string kLogoKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string netns_sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  for (unsigned char c : digest) {
    constexpr const char* kHex = "0123456789abcdef";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The test image the host serves under "/png/...".
std::string netns_host_png() {
  std::string body = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 8; ++i) body += "brimlet test image ";
  return body;
}

std::string netns_percent_encoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      constexpr const char* kHex = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

ImageHostOptions world_hosts(bool proxy) {
  ImageHostOptions options;
  options.dns = {{"img.test", {{"203.0.113.10", "2001:db8::10"}}},
                 {"logo.test", {{"203.0.113.20"}}},
                 {"mixed-a.test", {{"203.0.113.10", "10.0.0.5"}}},
                 {"mixed-aaaa.test", {{"203.0.113.10", "2001:db8::10", "fd00::5"}}},
                 {"inside.test", {{"10.1.2.3", "fd00::9"}}},
                 {"rebind.test", {{"203.0.113.10"}, {"127.0.0.1"}}},
                 // Allowlisted photo hosts (the API and mailbox bases): one private, one rebinding.
                 {"api.test", {{"10.0.0.5"}}},
                 {"rebind-photo.test", {{"203.0.113.20"}, {"127.0.0.1"}}}};
  options.certificate_names = {"img.test", "logo.test", "api.test", "rebind-photo.test", "rebind.test",
                               "mixed-a.test", "mixed-aaaa.test"};
  options.logo_key = kLogoKey;
  options.proxy = proxy;
  return options;
}

SandboxOptions world_program(const ImageHost& host, std::map<std::string, std::string> more = {}) {
  SandboxOptions options;
  options.prefix = "brimlet-netns";
  options.env = {{"SSL_CERT_FILE", host.ca_file()},
                 {"BRIMLET_ZEPH_LOGO_URL", "https://logo.test"},
                 {"BRIMLET_ZEPH_LOGO_KEY", kLogoKey},
                 {"BRIMLET_ZEPH_API_URL", "https://api.test/v1"},
                 {"BRIMLET_ZEPH_MAILBOX_URL", "https://rebind-photo.test"}};
  for (auto& [name, value] : more) options.env[name] = value;
  options.drop_env = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                      "no_proxy", "NO_PROXY", "SSL_CERT_DIR"};
  return options;
}

// One `brimlet load` as its printed record.
nlohmann::json netns_load(const Sandbox& sandbox, const std::string& url) {
  const auto out = run(sandbox, {"load", url});
  EXPECT_EQ(out.code, 0) << url << ": " << out.err;
  auto parsed = nlohmann::json::parse(out.out, nullptr, false);
  EXPECT_TRUE(parsed.is_object()) << out.out;
  return parsed.is_object() ? parsed : nlohmann::json::object();
}

int netns_status_of(const Sandbox& sandbox, const std::string& url) { return netns_load(sandbox, url).value("status", 0); }

std::string proxy_url(const std::string& token, const std::string& target) {
  return "img-proxy://localhost/?t=" + token + "&u=" + netns_percent_encoded(target);
}

std::string photo_url(const std::string& target) { return "photo://x/?u=" + netns_percent_encoded(target); }

std::string netns_token_of(const Sandbox& sandbox) {
  const auto got = call(sandbox, "get_image_proxy_token", nlohmann::json::object());
  EXPECT_EQ(got.code, 0);
  return got.value.is_string() ? got.value.get<std::string>() : std::string();
}

std::vector<std::string> request_paths(const ImageHost& host) {
  std::vector<std::string> paths;
  for (const auto& entry : host.journal("request")) paths.push_back(entry.value("path", ""));
  return paths;
}

std::string trap_hits(const ImageHost& host) {
  std::string out;
  for (const auto& entry : host.journal("trap")) out += entry.dump() + "\n";
  return out;
}

// What the host, the trap and the name server share in one test: the namespace set up and the hosts listening.
struct PrivateImageWorld {
  explicit PrivateImageWorld(bool proxy) {
    folder = std::filesystem::temp_directory_path() / ("brimlet-netns-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    setup_error = set_up_private_network(kLoopbackAddresses, folder);
    if (setup_error.empty()) host = std::make_unique<ImageHost>(world_hosts(proxy));
  }
  ~PrivateImageWorld() {
    host.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  bool ok() const { return setup_error.empty() && host && host->ready(); }

  std::filesystem::path folder;
  std::string setup_error;
  std::unique_ptr<ImageHost> host;
};

// Literal hosts in every spelling of a private, local or translated address; each is refused before any
// connection, and the trap listens on the ones that can be reached.
const std::vector<std::string> kPrivateLiterals = {
    "localhost",      "a.localhost",       "127.0.0.1",        "127.1",           "2130706433",
    "0x7f.0.0.1",     "017700000001",      "[::1]",            "[::ffff:127.0.0.1]", "[::ffff:7f00:1]",
    "10.1.2.3",       "169.254.169.254",   "100.64.0.9",       "198.18.0.1",      "[fe80::1]",
    "[fd00::9]",      "[::127.0.0.1]",     "[64:ff9b::a01:203]", "[2002:a01:203::1]", "[::ffff:0:7f00:1]",
    "[::ffff:0:10.0.0.1]", "[2001::80ff:fffe]"};

TEST(ImagesInPrivateNetwork, ImagesAreServedOnceAndEveryPrivateTargetIsRefusedBeforeAnyConnection) {
  BRIMLET_RUN_IN_PRIVATE_NETWORK();
  PrivateImageWorld world(false);
  ASSERT_TRUE(world.ok()) << world.setup_error;
  ImageHost& host = *world.host;
  Sandbox sandbox(world_program(host));
  auto instance = start(sandbox, "images");
  const std::string token = netns_token_of(sandbox);
  ASSERT_EQ(token.size(), 32u);

  // An image: exactly the four headers, its type as the host wrote it, its bytes unchanged; asked once.
  const auto image = netns_load(sandbox, proxy_url(token, "http://img.test/png/first"));
  EXPECT_EQ(image.value("status", 0), 200);
  EXPECT_EQ(image["headers"].dump(),
            R"([["Content-Type","IMAGE/PNG"],["Access-Control-Allow-Origin","*"],["X-Content-Type-Options","nosniff"],)"
            R"(["Content-Security-Policy","default-src 'none'; sandbox"]])");
  EXPECT_EQ(image.value("body_sha256", ""), netns_sha256_hex(netns_host_png()));
  EXPECT_EQ(image.value("body_bytes", 0), static_cast<int>(netns_host_png().size()));
  EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, "http://img.test/png/first")), 200);
  EXPECT_EQ(request_paths(host), std::vector<std::string>{"/png/first"});

  // Ten parallel loads of a new URL make one GET.
  host.forget();
  {
    std::vector<std::unique_ptr<Process>> parallel;
    for (int i = 0; i < 10; ++i) {
      parallel.push_back(std::make_unique<Process>(
          sandbox, std::vector<std::string>{"load", proxy_url(token, "http://img.test/slow/ten")},
          "parallel" + std::to_string(i)));
    }
    for (auto& load : parallel) {
      EXPECT_EQ(load->wait(), 0);
      EXPECT_EQ(nlohmann::json::parse(load->out(), nullptr, false).value("status", 0), 200) << load->out();
    }
  }
  EXPECT_EQ(request_paths(host), std::vector<std::string>{"/slow/ten"});

  struct Row {
    std::string target;
    int status;
    int body_bytes;
  };
  for (const Row& row : std::vector<Row>{{"https://img.test/png/tls", 200, static_cast<int>(netns_host_png().size())},
                                         {"http://[2001:db8::10]/svg/v6", 200, 41},
                                         {"http://img.test/html/a", 404, 0},
                                         {"http://img.test/limit", 200, 5'242'880},
                                         {"http://img.test/over", 404, 0},
                                         {"http://img.test:81/closed", 502, 0},
                                         {"http://img.test/cut", 502, 0}}) {
    const auto started = std::chrono::steady_clock::now();
    const auto answer = netns_load(sandbox, proxy_url(token, row.target));
    EXPECT_EQ(answer.value("status", 0), row.status) << row.target;
    EXPECT_EQ(answer.value("body_bytes", -1), row.body_bytes) << row.target;
    if (row.target.ends_with("/over")) {
      // Refused by its announced length: the host holds the body back for 3 s, and nobody waited for it.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
    }
  }
  // The answer that was not an image is remembered: asked again, the host sees nothing new.
  host.forget();
  EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, "http://img.test/html/a")), 404);
  EXPECT_TRUE(request_paths(host).empty());

  // Refused before any network: each literal, each name with a private answer (A or AAAA, alone or among public
  // ones), a name that turns loopback between the check and the connection; then all of them as redirect targets.
  std::vector<std::string> targets;
  for (const auto& literal : kPrivateLiterals) targets.push_back("http://" + literal + "/png/x");
  for (const char* name : {"mixed-a.test", "mixed-aaaa.test", "inside.test", "rebind.test"}) {
    targets.push_back(std::string("http://") + name + "/png/x");
  }
  targets.push_back("https://10.1.2.3/png/x");
  host.forget();
  for (const auto& target : targets) EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, target)), 403) << target;
  EXPECT_TRUE(request_paths(host).empty());
  for (const auto& target : targets) {
    const std::string first_hop = "http://img.test/redirect?to=" + netns_percent_encoded(target);
    const int status = netns_status_of(sandbox, proxy_url(token, first_hop));
    // A name with public answers too is reached on those alone (the private ones dropped), so only its status
    // may differ; nothing may reach a private address.
    if (target.find(".test") == std::string::npos) {
      EXPECT_EQ(status, 403) << target;
    }
  }
  for (const auto& path : request_paths(host)) {
    EXPECT_TRUE(path.starts_with("/redirect") || path == "/png/x") << path;
  }
  for (const auto& request : host.journal("request")) {
    EXPECT_TRUE(request.value("local", "").starts_with("203.0.113.") ||
                request.value("local", "").starts_with("2001:db8:")) << request.dump();
  }
  EXPECT_EQ(trap_hits(host), "");

  // The token holds for the run; a restart makes a new one and the old URLs are refused before any network.
  EXPECT_EQ(netns_token_of(sandbox), token);
  instance->stop();
  auto second = start(sandbox, "images-again");
  EXPECT_NE(netns_token_of(sandbox), token);
  host.forget();
  EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, "http://img.test/png/first")), 403);
  EXPECT_TRUE(request_paths(host).empty());
}

TEST(ImagesInPrivateNetwork, PhotosComeFromTheAllowlistAloneAndSurviveARestart) {
  BRIMLET_RUN_IN_PRIVATE_NETWORK();
  PrivateImageWorld world(false);
  ASSERT_TRUE(world.ok()) << world.setup_error;
  ImageHost& host = *world.host;
  Sandbox sandbox(world_program(host));
  auto instance = start(sandbox, "photos");

  const auto logo = netns_load(sandbox, photo_url("https://logo.test/logo/acme.png"));
  EXPECT_EQ(logo.value("status", 0), 200);
  EXPECT_EQ(logo["headers"].dump(), R"([["content-type","image/png"],["access-control-allow-origin","*"]])");
  EXPECT_EQ(logo.value("body_sha256", ""), netns_sha256_hex(netns_host_png()));
  const auto requests = host.journal("request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].value("host", ""), "logo.test");
  std::set<std::string> header_names;
  for (const auto& header : requests[0]["headers"]) header_names.insert(header[0].get<std::string>());
  EXPECT_TRUE(header_names.contains("crauth"));

  // Off the allowlist, plain http, an allowlisted name resolving private, one rebinding between check and connect.
  host.forget();
  for (const char* target : {"https://img.test/png/p", "http://logo.test/logo/acme.png", "https://api.test/p.png",
                             "https://rebind-photo.test/p.png", "https://127.0.0.1/p.png",
                             "https://logo.test.evil.test/logo/x.png"}) {
    EXPECT_EQ(netns_status_of(sandbox, photo_url(target)), 404) << target;
  }
  EXPECT_TRUE(request_paths(host).empty());
  EXPECT_EQ(trap_hits(host), "");
  for (const auto& request : host.journal("request")) {
    for (const auto& header : request["headers"]) EXPECT_NE(header[0], "crauth") << request.dump();
  }
  // The access value is never written to the log.
  EXPECT_EQ(read_file(sandbox.log_file()).find(kLogoKey), std::string::npos);

  // After a restart the logo comes from the disk cache, without asking the host. The disk write is detached, so
  // the first run is given until its row is there.
  host.forget();
  bool served_from_disk = false;
  for (int attempt = 0; attempt < 20 && !served_from_disk; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    instance->stop();
    instance = start(sandbox, "photos-again" + std::to_string(attempt));
    const auto again = netns_load(sandbox, photo_url("https://logo.test/logo/acme.png"));
    EXPECT_EQ(again.value("status", 0), 200);
    served_from_disk = request_paths(host).empty();
    host.forget();
  }
  EXPECT_TRUE(served_from_disk);
}

TEST(ImagesInPrivateNetwork, BehindAProxyItIsUsedAndEveryHopIsCheckedBeforeItIsAsked) {
  BRIMLET_RUN_IN_PRIVATE_NETWORK();
  PrivateImageWorld world(true);
  ASSERT_TRUE(world.ok()) << world.setup_error;
  ImageHost& host = *world.host;
  const std::string proxy = "http://127.0.0.1:" + std::to_string(host.proxy_port());
  Sandbox sandbox(world_program(host, {{"http_proxy", proxy}, {"https_proxy", proxy}}));
  auto instance = start(sandbox, "proxied");
  const std::string token = netns_token_of(sandbox);

  const auto proxied_targets = [&] {
    std::vector<std::string> out;
    for (const auto& entry : host.journal("proxy")) out.push_back(entry.value("method", "") + " " + entry.value("target", ""));
    return out;
  };
  EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, "https://img.test/png/tunnel")), 200);
  EXPECT_EQ(proxied_targets(), std::vector<std::string>{"CONNECT img.test:443"});
  host.forget();
  // Five redirects are served, hop by hop through the proxy; a sixth is not followed.
  EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, "http://img.test/chain/5/a")), 200);
  EXPECT_EQ(proxied_targets().size(), 6u);
  EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, "http://img.test/chain/6/b")), 404);

  host.forget();
  std::vector<std::string> refused;
  for (const auto& literal : kPrivateLiterals) refused.push_back("http://" + literal + "/png/x");
  for (const char* name : {"mixed-a.test", "mixed-aaaa.test", "inside.test"}) {
    refused.push_back(std::string("http://") + name + "/png/x");
  }
  for (const auto& target : refused) EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, target)), 403) << target;
  EXPECT_TRUE(proxied_targets().empty());
  for (const auto& target : refused) {
    EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, "http://img.test/redirect?to=" + netns_percent_encoded(target))), 403)
        << target;
  }
  // Only the first hops went through the proxy.
  for (const auto& asked : proxied_targets()) EXPECT_TRUE(asked.starts_with("GET http://img.test/redirect")) << asked;
  EXPECT_EQ(trap_hits(host), "");
}

// VmRSS of another process in bytes; 0 when it cannot be read.
std::uint64_t resident_bytes_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

TEST(ImagesInPrivateNetwork, TwoHundredDistinctImagesOfAMebibyteKeepTheProgramSmall) {
  BRIMLET_RUN_IN_PRIVATE_NETWORK();
  PrivateImageWorld world(false);
  ASSERT_TRUE(world.ok()) << world.setup_error;
  ImageHost& host = *world.host;
  Sandbox sandbox(world_program(host));
  auto instance = start(sandbox, "memory");
  const std::string token = netns_token_of(sandbox);
  // The first loads build what every later one reuses (the transport, its TLS state).
  for (int i = 0; i < 3; ++i) EXPECT_EQ(netns_status_of(sandbox, proxy_url(token, "http://img.test/big/warm" + std::to_string(i))), 200);
  const std::uint64_t before = resident_bytes_of(instance->pid());
  ASSERT_GT(before, 0u);
  for (int i = 0; i < 200; ++i) {
    const auto answer = netns_load(sandbox, proxy_url(token, "http://img.test/big/" + std::to_string(i)));
    ASSERT_EQ(answer.value("body_bytes", 0), 1 << 20) << i;
  }
  const std::uint64_t after = resident_bytes_of(instance->pid());
  EXPECT_EQ(host.journal("request").size(), 203u);
#if !defined(BRIMLET_SANITIZED_PROGRAM)
  EXPECT_LT(after, before + (64u << 20)) << "before " << before << ", after " << after;
#endif
  std::printf("program RSS before %llu KiB, after 200 images %llu KiB\n",
              static_cast<unsigned long long>(before >> 10), static_cast<unsigned long long>(after >> 10));
}

}  // namespace
}  // namespace brimlet::testing
