/*
 * Runs a Python script as a child process that plays the backend for a test, and steers it with
 * JSON calls over a plain-http control connection. Construction makes a temporary folder, spawns
 * the script and waits until it has written its ports there; from then on each setter, query and
 * token method is one round trip through control() to a /__fake/ path. stop_backend() and
 * start_backend() play an outage: the process goes, its ports are held, and the next start asks
 * for the same ones. The process id, the ports, the held sockets and the control connection are
 * shared state, so each step leaves them ready for the next, and control calls made during an
 * outage throw.
 */
#include "support/fake_zeph.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/peers.h"

// Handed to the spawned script, which thus inherits the test's whole environment.
extern char** environ;

namespace brimlet::testing {

namespace {

// A file that cannot be opened gives an empty string and no error, so the callers can build
// messages from an output file that was never made.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// libcurl may deliver one answer in several pieces, hence the append. Returning any count other
// than the bytes offered would make libcurl abort the transfer.
size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// The mail peers' certificate folder, when they run: the fake presents their certificate, so that one trusted file
// covers the fake and the peers.
std::string peers_tls_folder() {
  const char* peers = std::getenv("BRIMLET_PEERS_DIR");
  return peers == nullptr ? std::string() : (std::filesystem::path(peers) / "tls").string();
}

// Standard base64 with padding: three bytes become four characters of six bits each, and a
// remainder of one or two bytes is filled up with "=".
std::string fake_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The exact final length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around to a huge number for inputs shorter
  // than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts to unsigned char, a byte from 0x80 up could be sign-extended and overwrite
    // the bits of its neighbours.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The remainder, with missing bytes counted as zero bits: "M" (0x4D) splits into 19 and 16 and
  // gives "TQ==", while "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Only "times" is sent in every case; other members go along only when they differ from their
// unset value. For the optional ones presence decides, so an empty body that was set is still
// sent.
nlohmann::json to_json(const FakeAnswer& answer) {
  nlohmann::json out = {{"times", answer.times}};
  if (answer.status != 0) out["status"] = answer.status;
  if (!answer.headers.empty()) {
    out["headers"] = nlohmann::json::array();
    // An array of [name, value] pairs rather than an object, which could hold only one value for a
    // repeated name.
    for (const auto& [name, value] : answer.headers) out["headers"].push_back({name, value});
  }
  if (answer.body) out["body"] = *answer.body;
  // Raw bytes need an encoding because JSON strings hold UTF-8, and dump() throws on anything
  // else.
  if (answer.bytes) out["body_base64"] = fake_base64(*answer.bytes);
  if (answer.json) out["json"] = *answer.json;
  if (answer.body_size != 0) out["body_size"] = answer.body_size;
  if (answer.body_tail) out["body_tail"] = *answer.body_tail;
  if (answer.truncate_after) out["truncate_after"] = *answer.truncate_after;
  if (answer.numbered) out["numbered"] = true;
  if (answer.chunked) out["chunked"] = true;
  if (answer.delay.count() != 0) out["delay_ms"] = answer.delay.count();
  if (answer.hang) out["hang"] = true;
  if (answer.drop) out["drop"] = true;
  if (answer.close_after.count() != 0) out["close_after_ms"] = answer.close_after.count();
  if (answer.trickle_bytes != 0) out["trickle_bytes"] = answer.trickle_bytes;
  if (answer.trickle_every.count() != 0) out["trickle_every_ms"] = answer.trickle_every.count();
  if (answer.redirect) out["redirect"] = *answer.redirect;
  if (answer.apply) out["apply"] = true;
  if (answer.only_if_done) out["only_if_done"] = true;
  if (answer.other_first) out["other_first"] = *answer.other_first;
  return out;
}

// Turns one journal entry into a FakeRequest. value() fills in for a missing key, but a key that
// is present with the wrong type, null included, throws.
FakeRequest to_request(const nlohmann::json& entry) {
  FakeRequest request;
  // The default also fixes the type that is read: a plain 0 would fetch the id as an int and cut
  // large ones.
  request.id = entry.value("id", std::int64_t{0});
  request.origin = entry.value("origin", "");
  request.method = entry.value("method", "");
  request.path = entry.value("path", "");
  request.query = entry.value("query", "");
  // The one member an entry must have: at() throws when it is missing.
  for (const auto& pair : entry.at("headers")) request.headers.emplace_back(pair.at(0), pair.at(1));
  request.body = entry.value("body", "");
  request.body_size = entry.value("body_size", std::uint64_t{0});
  request.body_sha256 = entry.value("body_sha256", "");
  request.operation = entry.value("operation", "");
  request.variables = entry.value("variables", nlohmann::json());
  request.parts = entry.value("parts", nlohmann::json());
  request.payload = entry.value("payload", nlohmann::json());
  request.issued = entry.value("issued", nlohmann::json());
  request.error = entry.value("error", "");
  request.status = entry.value("status", 0);
  request.started = entry.value("started", 0.0);
  // Checked by hand since value() would throw on a null; a missing or null "ended" leaves the
  // field as it was constructed.
  if (entry.contains("ended") && entry["ended"].is_number()) request.ended = entry["ended"].get<double>();
  request.in_flight = entry.value("in_flight", 0);
  request.client_port = entry.value("client_port", 0);
  request.cut = entry.value("cut", false);
  return request;
}

}  // namespace

std::optional<std::string> FakeRequest::header(const std::string& name) const {
  auto lower = [](std::string text) {
    // std::tolower is undefined for negative values other than EOF, so the characters are taken as
    // unsigned char.
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
  };
  const std::string wanted = lower(name);
  // When a name was sent more than once, the first value in the recorded order is the one
  // returned.
  for (const auto& [key, value] : headers)
    if (lower(key) == wanted) return value;
  return std::nullopt;
}

// One kept-alive plain-http connection to the fake's control calls; tests may call from several threads.
struct FakeZeph::Control {
  // Held for the whole transfer, as a curl handle may serve only one thread at a time. Calls from
  // other threads queue behind a slow one.
  std::mutex mutex;
  CURL* curl = nullptr;
  // Filled in by start() once the ports are known; no call can reach the fake before that.
  std::string base;

  ~Control() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }

  // Throws on a failed transfer, on any status but 200 and on an answer that is not JSON, so a
  // test cannot go on believing that a setting took effect.
  nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body) {
    std::lock_guard lock(mutex);
    if (curl == nullptr) curl = curl_easy_init();
    // Clears the options of the previous call, so that its payload cannot leak into a GET, but
    // keeps the open connection for reuse.
    curl_easy_reset(curl);
    std::string answer;
    const std::string url = base + path;
    // A null body means no payload at all, whereas an empty object is sent as "{}".
    const std::string payload = body.is_null() ? std::string() : body.dump();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Replaces only the method word; whether a body is sent depends on POSTFIELDS below.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps proxy variables in the test's environment from diverting these loopback calls.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (!payload.empty()) {
      // libcurl keeps this pointer and does not copy the text, so `payload` has to live until the
      // transfer is over.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    }
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Freed after the transfer, which still reads the list, and before the throws below, which
    // would otherwise leak it.
    curl_slist_free_all(headers);
    if (result != CURLE_OK)
      throw std::runtime_error("fake backend control " + method + " " + path + ": " + curl_easy_strerror(result));
    // Parsed without exceptions, so that an answer that is not JSON is reported below with its
    // status and text.
    auto parsed = nlohmann::json::parse(answer, nullptr, false);
    if (status != 200 || parsed.is_discarded())
      throw std::runtime_error("fake backend control " + method + " " + path + " answered " +
                               std::to_string(status) + ": " + answer);
    return parsed;
  }
};

// The Control exists before start() runs, because start() stores the base address in it.
FakeZeph::FakeZeph(FakeZephOptions options) : options_(std::move(options)), control_(std::make_unique<Control>()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-zeph-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so `pattern` holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("fake backend: no temporary folder");
  dir_ = pattern;
  try {
    start(options_);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child and the
    // folder are cleared away here.
    stop();
    throw;
  }
}

FakeZeph::~FakeZeph() { stop(); }

// Spawns the script and returns once it has reported its ports. Needs a live control_ and no
// running child. A throw can leave the child running with pid_ set; stop() ends it later.
void FakeZeph::start(const FakeZephOptions& options) {
  // Debian's interpreter, which has the Debian python3-cryptography; a "python3" found first on the path (pyenv)
  // may not have it.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // The folder is the same for every start of this object, so a restarted script gets the same
  // token key path. The certificate, registration key and bytecode paths lie in a cache outside
  // it.
  std::vector<std::string> args = {python,
                                   BRIMLET_FAKE_ZEPH_SCRIPT,
                                   "--dir",
                                   dir_.string(),
                                   "--tls-dir",
                                   BRIMLET_FAKE_ZEPH_CACHE "/tls",
                                   "--shared-tls",
                                   peers_tls_folder(),
                                   "--key-file",
                                   BRIMLET_FAKE_ZEPH_CACHE "/registration-key.pem",
                                   "--access-lifetime",
                                   std::to_string(options.access_lifetime.count()),
                                   "--refresh-lifetime",
                                   std::to_string(options.refresh_lifetime.count()),
                                   "--token-key-file",
                                   (dir_ / "token-key").string(),
                                   "--pycache",
                                   BRIMLET_FAKE_ZEPH_CACHE "/pycache"};
  // The ports are zero until a first start has succeeded, so only a restart asks for fixed ones,
  // in the order main, other, plain: "--ports 40001,40002,40003".
  if (main_port_ != 0) {
    args.push_back("--ports");
    args.push_back(std::to_string(main_port_) + "," + std::to_string(other_port_) + "," + std::to_string(plain_port_));
  }
  // An address given in the options wins, then the running mail peers; with neither, the script
  // gets no --imap.
  auto imap = options.imap;
  if (!imap) {
    if (auto peers = mail_peers()) imap = std::make_pair(peers->imap_host, peers->imap_port);
  }
  if (imap) {
    args.push_back("--imap");
    args.push_back(imap->first + ":" + std::to_string(imap->second));
  }
  // These pointers lead into the strings of `args`, which must not be changed or moved until the
  // spawn is done.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string out = (dir_ / "fake.out").string(), err = (dir_ / "fake.err").string();
  const auto ports_file = dir_ / "ports.json";
  // A backend brought back after an outage listens where it listened before, on ports the kernel also hands out to
  // outgoing connections: one of those (or a client's attempt that met its own port) may hold a port for a moment.
  const bool same_ports = main_port_ != 0;
  // One limit for all attempts together, not a fresh 30 s for each.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Truncated at every attempt, so the error text examined after a failure comes from that
    // attempt alone.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      // A failed spawn leaves the id unspecified, and end_process() would signal whatever it held.
      pid_ = -1;
      throw std::runtime_error("fake backend: cannot start " + python);
    }

    std::error_code stale;
    std::filesystem::remove(ports_file, stale);
    bool ended = false;
    // The ports file appearing is the sign that the script is up.
    while (!std::filesystem::exists(ports_file)) {
      int status = 0;
      // Notices a script that died early without waiting out the limit. This call also reaps it,
      // so the id is dropped at once: the kernel may give the number to another process.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ended = true;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("fake backend did not start within 30 s: " + slurp(err));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended) break;
    const std::string errors = slurp(err);
    // Only a restart on its old ports that found one in use is tried again. Any other early end,
    // or one past the deadline, is final.
    if (!same_ports || errors.find("Address already in use") == std::string::npos ||
        std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("fake backend ended at start: " + errors);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const auto ports = nlohmann::json::parse(slurp(ports_file));
  main_port_ = ports.at("main");
  other_port_ = ports.at("other");
  plain_port_ = ports.at("plain");
  ca_file_ = ports.at("ca");
  // Has to follow the reading of plain_port_, from which plain_origin() is built.
  control_->base = plain_origin();
}

// The process must be gone before its ports can be bound here. The temporary folder stays for the
// restart.
void FakeZeph::stop_backend() {
  end_process();
  hold_ports();
}

void FakeZeph::start_backend() {
  // A backend that is already running is left alone.
  if (pid_ > 0) return;
  // The held sockets must be closed first, or the new process would find its own ports taken.
  release_ports();
  // end_process() destroyed the old Control, and start() writes into the new one.
  control_ = std::make_unique<Control>();
  start(options_);
}

// Leaves no child and no control connection; a second call finds nothing to do. No thread may
// still be inside a control call, as its mutex and handle are destroyed here.
void FakeZeph::end_process() {
  control_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid gives 0 while the child still runs; its id or an error ends the loop. After 5 s
    // SIGKILL takes over, and the wait that follows it reaps the child.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
}

// The ports the kernel gave the backend are free once it is gone, and a listener of another test running beside
// this one may be handed them: the program's next request would reach that server (a 401 there reads as the refresh
// token revoked). Bound without listening, they refuse every connection as a stopped server's do, and stay ours.
void FakeZeph::hold_ports() {
  for (const int port : {main_port_, other_port_, plain_port_}) {
    if (port == 0) continue;
    // Close-on-exec keeps the socket out of programs spawned meanwhile; an inherited copy would
    // hold the port even after release_ports().
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    // With SO_REUSEADDR the bind succeeds although old connections of the backend linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      // Holding is best effort: a port that cannot be bound is passed over and the others are
      // still held.
      continue;
    }
    held_ports_.push_back(fd);
  }
}

void FakeZeph::release_ports() {
  for (const int fd : held_ports_) ::close(fd);
  // Emptied so that a later call does not close numbers that by then belong to other files.
  held_ports_.clear();
}

// Ends the process first, so its error output is complete when read, and removes the folder last.
void FakeZeph::stop() {
  end_process();
  release_ports();
  // With an error code remove_all reports a failure instead of throwing, which matters as this
  // also runs from the destructor.
  std::error_code ignored;
  if (dir_.empty()) return;
  // Only failures of the fake itself land there (tracebacks): show them before the folder goes.
  if (const std::string errors = slurp(dir_ / "fake.err"); !errors.empty())
    std::fprintf(stderr, "fake backend (%s) wrote on its error output:\n%s\n", dir_.c_str(), errors.c_str());
  std::filesystem::remove_all(dir_, ignored);
}

std::string FakeZeph::origin() const { return "https://127.0.0.1:" + std::to_string(main_port_); }
std::string FakeZeph::other_origin() const { return "https://127.0.0.1:" + std::to_string(other_port_); }
std::string FakeZeph::plain_origin() const { return "http://127.0.0.1:" + std::to_string(plain_port_); }
std::string FakeZeph::ca_file() const { return ca_file_; }

// Points the program under test at this fake; the map has the type of SandboxOptions::env. The
// addresses carry the ports of the latest start.
std::map<std::string, std::string> FakeZeph::environment() const {
  return {{"BRIMLET_ZEPH_API_URL", api_base()},
          {"BRIMLET_ZEPH_MAILBOX_URL", mailbox_base()},
          {"BRIMLET_GOOGLE_CALENDAR_URL", origin() + "/google/calendar/v3"},
          {"BRIMLET_GOOGLE_TASKS_URL", origin() + "/google/tasks/v1"},
          {"BRIMLET_GOOGLE_PEOPLE_URL", origin() + "/google/people/v1"},
          {"SSL_CERT_FILE", ca_file_}};
}

nlohmann::json FakeZeph::control(const std::string& method, const std::string& path,
                                 const nlohmann::json& body) const {
  // Between stop_backend() and start_backend() there is no Control, so the call fails with its
  // path named instead of following a null pointer.
  if (!control_) throw std::runtime_error("fake backend: stopped (control call " + path + ")");
  return control_->call(method, path, body);
}

void FakeZeph::script(const FakeMatch& match, std::vector<FakeAnswer> answers) {
  // Made an array explicitly, so that an empty list of answers is sent as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& answer : answers) list.push_back(to_json(answer));
  control("POST", "/__fake/script",
          {{"match",
            {{"method", match.method}, {"path", match.path}, {"operation", match.operation}, {"origin", match.origin}}},
           {"answers", list}});
}

void FakeZeph::clear_scripts() { control("DELETE", "/__fake/script"); }
// Sends an empty object, since a null body would send no payload.
void FakeZeph::reset() { control("POST", "/__fake/reset", nlohmann::json::object()); }

void FakeZeph::set_appconfig(const std::string& email, const nlohmann::json& entries) {
  control("POST", "/__fake/appconfig", {{"email", email}, {"entries", entries}});
}

// Posts to the same path as set_appconfig(), with "refusal" in place of "entries".
void FakeZeph::refuse_appconfig(const std::string& email, nlohmann::json code, const std::string& message) {
  control("POST", "/__fake/appconfig", {{"email", email}, {"refusal", {{"code", code}, {"message", message}}}});
}

void FakeZeph::set_workspace(const std::string& workspace_id, const nlohmann::json& config) {
  control("POST", "/__fake/workspace", {{"workspace_id", workspace_id}, {"config", config}});
}

void FakeZeph::set_ipcheck(bool allowed, const std::string& reason) {
  control("POST", "/__fake/ipcheck",
          {{"allowed", allowed}, {"reason", reason.empty() ? nlohmann::json() : nlohmann::json(reason)}});
}

void FakeZeph::set_gmail_mailbox(const nlohmann::json& mailbox) { control("POST", "/__fake/gmail/mailbox", mailbox); }

nlohmann::json FakeZeph::gmail_state(const std::string& email) const {
  return control("GET", "/__fake/gmail/state?email=" + email);
}

std::string FakeZeph::gmail_token(const std::string& email) {
  return control("POST", "/__fake/gmail/token", {{"email", email}}).at("access").get<std::string>();
}

nlohmann::json FakeZeph::gmail_change(const nlohmann::json& change) {
  return control("POST", "/__fake/gmail/change", change);
}

void FakeZeph::gmail_history(const nlohmann::json& settings) { control("POST", "/__fake/gmail/history", settings); }

// The body travels as a JSON string, so a test may hand in text that is not valid JSON itself.
void FakeZeph::set_member(const std::string& body) { control("POST", "/__fake/member", {{"body", body}}); }

void FakeZeph::set_notice(const std::string& body, std::optional<std::string> etag) {
  control("POST", "/__fake/notice", {{"body", body}, {"etag", etag ? nlohmann::json(*etag) : nlohmann::json()}});
}

void FakeZeph::set_imap(const std::string& host, int port) {
  control("POST", "/__fake/imap", {{"host", host}, {"port", port}});
}

void FakeZeph::configure(const nlohmann::json& settings) { control("POST", "/__fake/config", settings); }

FakeTokens FakeZeph::issue_tokens(const std::string& subject, std::optional<std::chrono::seconds> access_lifetime) {
  nlohmann::json body = {{"subject", subject}};
  // Left out when no lifetime is given, so the script can tell that from a chosen one.
  if (access_lifetime) body["access_lifetime_s"] = access_lifetime->count();
  auto answer = control("POST", "/__fake/tokens", body);
  return {answer.at("access"), answer.at("refresh")};
}

void FakeZeph::expire_access(const std::string& access_token) {
  control("POST", "/__fake/tokens/expire", {{"token", access_token}});
}

// Same path as expire_access(); the key, "subject" or "token", tells the two apart.
void FakeZeph::expire_subject(const std::string& subject) {
  control("POST", "/__fake/tokens/expire", {{"subject", subject}});
}

void FakeZeph::kill_refresh(const std::string& refresh_token) {
  control("POST", "/__fake/tokens/kill", {{"token", refresh_token}});
}

std::string FakeZeph::public_key_pem() const { return control("GET", "/__fake/public_key").at("pem"); }
std::string FakeZeph::key_version() const { return control("GET", "/__fake/public_key").at("version"); }

std::vector<FakeRequest> FakeZeph::journal(std::int64_t since) const {
  auto answer = control("GET", "/__fake/journal?since=" + std::to_string(since));
  std::vector<FakeRequest> requests;
  for (const auto& entry : answer.at("entries")) requests.push_back(to_request(entry));
  return requests;
}

std::vector<FakeRequest> FakeZeph::journal_for(const std::string& path) const {
  auto all = journal();
  // Compares the exact path, with the query kept apart in its own field: "/a" matches a request
  // for "/a?x=1" but not one for "/a/b". The whole journal is fetched first.
  std::erase_if(all, [&](const FakeRequest& request) { return request.path != path; });
  return all;
}

void FakeZeph::clear_journal() { control("DELETE", "/__fake/journal"); }

// Passes the largest 64-bit number as `since` and reads just the counter, ignoring the entries.
int FakeZeph::max_in_flight() const { return control("GET", "/__fake/journal?since=" + std::to_string(INT64_MAX)).at("max_in_flight"); }

// The moment `from_now` seconds ahead, or in the past when negative, as an HTTP header date. A
// clock at 0 with 60 s gives "Thu, 01 Jan 1970 00:01:00 GMT", 29 characters, well within the
// buffer.
std::string FakeZeph::http_date(std::chrono::seconds from_now) {
  const std::time_t when = std::time(nullptr) + from_now.count();
  std::tm parts{};
  ::gmtime_r(&when, &parts);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

}  // namespace brimlet::testing
