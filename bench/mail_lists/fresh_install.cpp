#include "mail_lists/fresh_install.h"

#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>

#include "platform/ipc_client.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/own_dovecot.h"

namespace brimlet::bench {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// What a user's search or list waits for at most, however the store came to be.
constexpr double kLimitMs = 50;

// A persistent connection to the instance's socket: each command is timed from its request to its answer, without
// the start of a command-line client.
class Socket {
 public:
  explicit Socket(const testing::Sandbox& sandbox) {
    auto client = platform::ipc::IpcClient::connect(sandbox.socket());
    if (!client) throw std::runtime_error("no instance: " + client.error().message);
    client_.emplace(std::move(*client));
    client_->set_receive_limit(600s);
  }
  Json call(const std::string& command, const Json& args) {
    const Json request{{"id", ++id_}, {"cmd", command}, {"args", args}};
    if (auto sent = client_->send(request.dump() + "\n"); !sent) throw std::runtime_error(sent.error());
    while (true) {
      auto line = client_->read_line();
      if (!line) throw std::runtime_error(command + ": " + line.error());
      auto answer = Json::parse(*line, nullptr, false);
      if (answer.is_discarded() || answer.value("id", Json()) != Json(id_)) continue;
      if (answer.contains("err")) throw std::runtime_error(command + ": " + answer["err"].dump());
      return answer["ok"];
    }
  }

 private:
  std::optional<platform::ipc::IpcClient> client_;
  long long id_ = 0;
};

struct Query {
  std::string name;
  std::string command;
  Json args;
};

struct Timing {
  double first_ms = 0;
  double median_ms = 0;
};

Timing time_call(Socket& socket, const Query& q) {
  std::vector<double> times;
  for (int i = 0; i < 9; ++i) {
    const auto start = std::chrono::steady_clock::now();
    (void)socket.call(q.command, q.args);
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  Timing out{times.front(), 0};
  std::sort(times.begin(), times.end());
  out.median_ms = times[times.size() / 2];
  return out;
}

std::vector<Timing> time_all(const testing::Sandbox& sandbox, const std::vector<Query>& queries) {
  Socket socket(sandbox);
  std::vector<Timing> out;
  for (const auto& q : queries) out.push_back(time_call(socket, q));
  return out;
}

void run_one(OwnDovecot& dovecot, const testing::MailPeers& peers, std::size_t size, std::vector<std::string>& lines) {
  const std::string user = "fresh" + std::to_string(size) + "-" + std::to_string(::getpid());
  testing::Sandbox sandbox({.prefix = "bench-lists-fresh",
                            .machine = std::string("bench-lists-machine"),
                            .env = {{"SSL_CERT_FILE", dovecot.ca}},
                            .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL"},
                            .patience = 1800s});
  // The first start makes the database and takes its statistics on the empty store.
  auto instance = testing::start(sandbox, "fresh");
  if (testing::call(sandbox, "list_accounts", Json::object()).code != 0) throw std::runtime_error("no start");
  testing::write_main_account(sandbox);
  // A first round over a small INBOX, the onboarding confirmed, then the rest of the mail arriving at once: the
  // next pass takes it in chunks above the folder's cursor, as a new account's mail comes in.
  constexpr std::size_t kFirst = 20;
  if (!dovecot.seed(user, "INBOX", static_cast<int>(kFirst), "--age-days 7"))
    throw std::runtime_error("seeding failed");
  const auto account = testing::add_dovecot_account(sandbox, peers, user, "mailpw");
  if (account.empty()) throw std::runtime_error("add_account refused");
  auto conn = testing::open_app_db(sandbox, 5000ms);
  auto inbox = [&] {
    return testing::scalar(conn, "SELECT id FROM folders WHERE account_id = '" + account +
                                     "' AND LOWER(folder_type) = 'inbox'");
  };
  auto stored = [&](const std::string& folder) {
    auto n = testing::scalar(conn, "SELECT COUNT(*) FROM message_bridge WHERE folder_id = '" + folder + "'");
    return n.starts_with("error") || n == "<none>" ? 0ull : std::stoull(n);
  };
  (void)testing::call(sandbox, "sync_on_network_reconnect", Json::object());
  if (!testing::eventually([&] { return inbox() != "<none>" && stored(inbox()) >= kFirst; }, 120s))
    throw std::runtime_error("the first round did not store the INBOX");
  const auto folder = inbox();
  (void)testing::call(sandbox, "set_setting",
                      {{"scope", "account:" + account}, {"key", "onboardingPending"}, {"value", false}});
  const auto seeded = std::chrono::steady_clock::now();
  if (!dovecot.seed(user, "INBOX", static_cast<int>(size - kFirst), "--age-days 7"))
    throw std::runtime_error("seeding failed");
  const auto synced_from = std::chrono::steady_clock::now();
  (void)testing::call(sandbox, "sync_folder", {{"accountId", account}, {"folderId", folder}});
  if (!testing::eventually([&] { return stored(folder) >= size; }, 1800s, 200ms))
    throw std::runtime_error("the INBOX was not stored whole: " + std::to_string(stored(folder)));
  std::printf("fresh_install_%zu: seeded in %.1f s, synchronised in %.1f s\n", size,
              std::chrono::duration<double>(synced_from - seeded).count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - synced_from).count());
  std::fflush(stdout);

  auto search = [&](const std::string& text) {
    return Json{{"request", {{"query", text}, {"account_id", account}}}};
  };
  const std::vector<Query> queries{
      {"search_rare", "search_threads", search("Seed message 5000")},
      {"search_common", "search_threads", search("Seed")},
      {"search_absent", "search_threads", search("qzxwv")},
      {"search_folder_rare", "search_threads",
       {{"request", {{"query", "Seed message 5000"}, {"account_id", account}, {"folder_id", folder}}}}},
      {"list_folder", "list_messages", {{"request", {{"folder_id", folder}, {"per_page", 50}}}}},
      {"list_conversations", "list_conversations", {{"request", {{"folder_id", folder}, {"per_page", 50}}}}},
      {"count_folder", "count_list_scope",
       {{"scope", {{"list", {{"folder_id", folder}, {"per_page", 50}}}, {"thread", false}}}}},
  };
  // The bodies the background fetch still has to store (and index) while the fresh run is timed.
  auto bodies_left = [&] { return testing::scalar(conn, "SELECT COUNT(*) FROM messages WHERE body_fetched = 0"); };
  // BENCH_FRESH_SETTLE: time once the background fetch has stored every body, so that only the store's plans
  // differ between the two runs (a search first indexes the bodies stored since the last one).
  if (std::getenv("BENCH_FRESH_SETTLE"))
    (void)testing::eventually([&] { return bodies_left() == "0"; }, 1800s, 1s);
  const auto left_fresh = bodies_left();
  const auto fresh = time_all(sandbox, queries);
  instance->stop();
  instance = testing::start(sandbox, "restarted");
  (void)testing::call(sandbox, "list_accounts", Json::object());
  const auto left_restarted = bodies_left();
  const auto restarted = time_all(sandbox, queries);
  std::printf("fresh_install_%zu: bodies still to fetch %s when timed fresh, %s after the restart\n", size,
              left_fresh.c_str(), left_restarted.c_str());
  instance->stop();

  for (std::size_t i = 0; i < queries.size(); ++i) {
    const auto& f = fresh[i];
    const auto& r = restarted[i];
    std::printf("fresh_install_%s_%zu: fresh %.2f ms (first %.2f), after a restart %.2f ms (first %.2f)%s\n",
                queries[i].name.c_str(), size, f.median_ms, f.first_ms, r.median_ms, r.first_ms,
                f.median_ms > kLimitMs || r.median_ms > kLimitMs ? "  OVER THE LIMIT" : "");
    char line[256];
    std::snprintf(line, sizeof line, "RESULT fresh_install_%s_%zu ours=%.2f peer=%.2f ratio=%.3f unit=queries/s",
                  queries[i].name.c_str(), size, 1000.0 / f.median_ms, 1000.0 / r.median_ms,
                  r.median_ms / f.median_ms);
    lines.emplace_back(line);
  }
  std::fflush(stdout);
}

}  // namespace

void run_fresh_install(const std::vector<std::size_t>& sizes, std::vector<std::string>& lines) {
  OwnDovecot dovecot("BRIMLET_BENCH_LISTS_IMAP_PORT", BRIMLET_BENCH_DEFAULT_PORT);
  if (!dovecot.started) {
    std::printf("fresh install: no Dovecot of its own could be started, nothing timed\n");
    return;
  }
  testing::MailPeers peers;
  peers.imap_host = "127.0.0.1";
  peers.imaps_port = dovecot.tls_port;
  peers.smtp_host = "127.0.0.1";
  peers.smtps_port = 1;  // nothing is sent
  for (auto size : sizes) {
    // A failed size says why and leaves the program, the sandbox and the server to their destructors.
    try {
      run_one(dovecot, peers, size, lines);
    } catch (const std::exception& e) {
      std::printf("fresh install at %zu messages: %s\n", size, e.what());
      std::fflush(stdout);
    }
  }
}

}  // namespace brimlet::bench
