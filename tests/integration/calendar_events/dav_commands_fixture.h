#pragma once
// What the event and todo commands' suites share: a fresh Radicale user with an account, its server row, password
// and DAV address (an organisation that allows a second account); a scripted connection in front of the server
// that can refuse, hold and answer requests and records what was written; the command registry, the change events
// seen, and reads of the rows and of the server's copies.
#include <gtest/gtest.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <mutex>
#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "app/app_state.h"
#include "caldav/client/credentials.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/simple_webdav.h"
#include "calendar/sync/pass.h"
#include "commands/areas.h"
#include "commands/registry.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/app_sandbox.h"
#include "support/peers.h"

namespace brimlet::commands {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using brimlet::testing::eventually;
constexpr const char* kDavCommandsPassword = "davcmdpw";
constexpr const char* kDavCommandsMachine = "dav-commands-machine";  // the credential key; child copies use it too
constexpr const char* kEventsIcs = "text/calendar; charset=utf-8";
using Answer = std::expected<platform::http::Response, platform::http::TransportError>;

// What the scripted connection does to the requests of the commands.
struct Script {
  std::atomic<bool> refuse{false};    // every request fails as against a server that is not running
  std::atomic<bool> hold_puts{false};
  std::atomic<int> puts_let_through{0};  // held PUTs that may go on, each taking one, while hold_puts stays set
  std::atomic<int> put_status{0};     // answered without reaching the server when not 0
  std::atomic<int> delete_status{0};  // the same for DELETE
  std::atomic<std::size_t> get_bytes{0};  // a GET answered with this many bytes when not 0
  std::atomic<int> gets{0};
  std::atomic<int> posts{0};
  std::string kept_bytes, kept_disposition, last_post_url;  // the managed attachment, under `mutex`
  std::mutex mutex;
  std::atomic<bool> hold_moves{false};
  // The moved resource gets a new ETag at its new place, as servers that tag by location give it.
  std::atomic<bool> retag_on_move{false};
  std::atomic<int> moves_held{0};  // MOVEs waiting for hold_moves to clear
  std::vector<std::string> log;    // "PUT <last path segment>", in the order sent
  std::vector<std::string> writes;  // "PUT <path>", "MOVE <path> <destination path>", in the order sent
  // Each PUT's precondition as sent ("If-Match <etag>", "If-None-Match *", "none") and the ETag of each PUT the
  // server took, in the order sent.
  std::vector<std::string> put_preconditions, put_etags;
  void note(const std::string& method, const std::string& url) {
    std::lock_guard lock(mutex);
    log.push_back(method + " " + url.substr(url.rfind('/') + 1));
  }
  void note_write(std::string line) {
    std::lock_guard lock(mutex);
    writes.push_back(std::move(line));
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex);
    return writes;
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex);
    return log;
  }
  std::vector<std::string> preconditions() {
    std::lock_guard lock(mutex);
    return put_preconditions;
  }
  std::vector<std::string> etags_taken() {
    std::lock_guard lock(mutex);
    return put_etags;
  }
};

// The path of an absolute URL (what follows the authority).
inline std::string path_of_url(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? url : url.substr(slash);
}

inline bool is_etag_header(std::string_view name) {
  return name.size() == 4 && std::equal(name.begin(), name.end(), "etag",
                                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

asio::awaitable<Answer> scripted_send(std::shared_ptr<const caldav::client::DavConnection> inner,
                                      std::shared_ptr<Script> script, platform::http::Request request) {
  if (script->refuse.load())
    co_return std::unexpected(platform::http::TransportError{platform::http::TransportErrorKind::connect,
                                                             "Failed to connect to 127.0.0.1: Connection refused"});
  // Managed attachments as a server that has them would answer: the file kept, the event's representation with
  // (or without) its ATTACH property. Other POSTs reach the server.
  if (request.method == "POST" && request.url.find("action=attachment-") != std::string::npos) {
    script->posts.fetch_add(1);
    const auto query = request.url.find('?');
    const std::string resource = request.url.substr(0, query);
    const bool add = request.url.find("action=attachment-add") != std::string::npos;
    {
      std::lock_guard lock(script->mutex);
      script->last_post_url = request.url;
      if (add) {
        script->kept_bytes = request.body.value_or("");
        for (const auto& [name, value] : request.headers)
          if (name == "Content-Disposition") script->kept_disposition = value;
      }
    }
    platform::http::Request get;
    get.url = resource;
    for (const auto& [name, value] : request.headers)
      if (name == "Authorization") get.headers.push_back({name, value});
    auto current = co_await inner->send(std::move(get));
    if (!current) co_return std::unexpected(current.error());
    auto text = co_await current->read_all(1 << 20);
    if (!text) co_return std::unexpected(text.error());
    if (add) {
      std::lock_guard lock(script->mutex);
      text->insert(text->find("END:VEVENT"), "ATTACH;MANAGED-ID=m-1;FILENAME=notes.txt;SIZE=" +
                                                 std::to_string(script->kept_bytes.size()) +
                                                 ";FMTTYPE=text/plain:/attachments/m-1\r\n");
    }
    co_return platform::http::Response::canned(201, {}, std::move(*text));
  }
  if (request.method == "GET" && request.url.ends_with("/attachments/m-1")) {
    std::lock_guard lock(script->mutex);
    co_return platform::http::Response::canned(200, {}, script->kept_bytes);
  }
  if (request.method == "GET") {
    script->gets.fetch_add(1);
    if (const auto bytes = script->get_bytes.load(); bytes != 0)
      co_return platform::http::Response::canned(200, {}, std::string(bytes, 'x'));
  }
  if (request.method == "MOVE") {
    script->moves_held.fetch_add(1);
    while (script->hold_moves.load()) {
      asio::steady_timer wait(co_await asio::this_coro::executor, 5ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    script->moves_held.fetch_sub(1);
    std::string destination;
    for (const auto& [name, value] : request.headers)
      if (name == "Destination") destination = value;
    script->note(request.method, request.url);
    script->note_write("MOVE " + path_of_url(request.url) + " " + path_of_url(destination));
  }
  const bool put = request.method == "PUT";
  if (put) {
    script->note_write("PUT " + path_of_url(request.url));
    std::string precondition = "none";
    for (const auto& [name, value] : request.headers)
      if (name == "If-Match" || name == "If-None-Match") precondition = name + " " + value;
    std::lock_guard lock(script->mutex);
    script->put_preconditions.push_back(std::move(precondition));
  }
  if (request.method == "PUT" || request.method == "DELETE") {
    while (request.method == "PUT" && script->hold_puts.load()) {
      int let_through = script->puts_let_through.load();
      if (let_through > 0 && script->puts_let_through.compare_exchange_strong(let_through, let_through - 1)) break;
      asio::steady_timer wait(co_await asio::this_coro::executor, 5ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    script->note(request.method, request.url);
    const int canned = request.method == "PUT" ? script->put_status.load() : script->delete_status.load();
    if (canned != 0) co_return platform::http::Response::canned(canned, {}, "scripted");
  }
  const bool retag = request.method == "MOVE" && script->retag_on_move.load();
  platform::http::Request retag_get;
  if (retag) {
    for (const auto& [name, value] : request.headers) {
      if (name == "Destination") retag_get.url = value;
      if (name == "Authorization") retag_get.headers.push_back({name, value});
    }
    if (retag_get.url.starts_with("/")) retag_get.url = request.url.substr(0, request.url.find('/', 8)) + retag_get.url;
  }
  auto answer = co_await inner->send(std::move(request));
  if (retag && answer && answer->status() / 100 == 2) {
    auto current = co_await inner->send(retag_get);
    if (current && current->status() == 200) {
      auto text = co_await current->read_all(1 << 20);
      if (text) {
        text->insert(text->rfind("END:VCALENDAR"), "X-RETAGGED:1\r\n");
        platform::http::Request rewrite = retag_get;
        rewrite.method = "PUT";
        rewrite.headers.push_back({"Content-Type", "text/calendar; charset=utf-8"});
        rewrite.body = std::move(*text);
        (void)co_await inner->send(std::move(rewrite));
      }
    }
  }
  if (put && answer && answer->status() / 100 == 2)
    for (const auto& [name, value] : answer->headers())
      if (is_etag_header(name)) {
        std::lock_guard lock(script->mutex);
        script->put_etags.push_back(value);
      }
  co_return answer;
}

class DavCommands : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* dir = std::getenv("BRIMLET_PEERS_DIR");
    if (dir == nullptr) return;
    auto env = brimlet::testing::read_env_file(std::string(dir) + "/dav.env");
    if (env.empty()) return;
    setenv("SSL_CERT_FILE", env.at("TLS_CA").c_str(), 1);
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    users_file = new std::string(std::string(dir) + "/dav/users");
    base = new std::string(env.at("DAV_URL"));
    port = new std::string(env.at("DAV_PORT"));
  }

  // The account "acc" of a new Radicale user, reached through the scripted connection.
  void SetUp() override {
    if (base == nullptr) GTEST_SKIP() << "no DAV peer (run under the mail_peers fixture)";
    account::credential::testing::reset_key_for_tests(std::string(kDavCommandsMachine));
    caldav::client::testing::forget_dav_base_urls();
    static int serial = 0;
    const std::string local = "davcmd-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    user = local + "@example.test";
    std::ofstream(*users_file, std::ios::app) << user << ":" << kDavCommandsPassword << "\n";
    prefix = "/" + local + "%40example.test/";
    test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, "
                                 "created_at, updated_at) VALUES ('acc', '") + user + "', 'Cal User', 'imap', "
                                 "'password', 1, '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
    test::exec(pool,
               "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(run(account::credential::store_password_db(pool, "acc", "imap", kDavCommandsPassword)));
    test::exec(pool, std::string("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) "
                                 "VALUES ('c', '") + user + "', 1, 1, '{\"AllowMultipleAccounts\":true,"
                                 "\"AppCalDAVConfiguration\":{\"ServerAddress\":\"127.0.0.1\",\"ServerPort\":" +
                                 *port + "}}', 't')");
    auto transport = std::make_shared<caldav::client::DavTransport>();
    auto inner = caldav::client::http_client();
    auto wrapped = std::make_shared<caldav::client::DavConnection>(*inner);
    wrapped->send = std::bind_front(&scripted_send, inner, script);
    transport->requests = wrapped;
    brimlet::calendar::sync::set_transport_for_tests(transport);
  }
  void TearDown() override {
    script->refuse = false;
    script->hold_puts = false;
    script->hold_moves = false;
    brimlet::calendar::sync::set_transport_for_tests(nullptr);
    account::credential::testing::clear_cache_for_tests();
  }

  // Records these events as "<name> <payload>".
  void listen(std::initializer_list<const char*> names) {
    for (const char* name : names)
      state->app_handle.listen(name, [this, name](const Json& payload) {
        std::lock_guard lock(events_mutex);
        events.push_back(std::string(name) + " " + payload.dump());
      });
  }
  template <typename T>
  static T run(asio::awaitable<T> task) {
    return rt::block_on(rt::process_executor(), std::move(task));
  }
  std::string q(const std::string& sql) { return test::scalar(pool, sql); }
  std::vector<std::string> seen() {
    std::lock_guard lock(events_mutex);
    return events;
  }
  bool saw(const std::string& line) {
    auto all = seen();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  Outcome call(const std::string& name, const Json& args) {
    const auto* entry = registry.find(name);
    if (!entry || !entry->async) throw std::runtime_error(name + " is not registered");
    CallContext context{state->app_handle, "main", state, entry->spec->name, Responder([](Outcome) {}), {}};
    return run(entry->async(context, Args(name, args)));
  }

  void mkcalendar(const std::string& name, const std::string& components) {
    platform::http::Request request;
    request.method = "MKCALENDAR";
    request.url = *base + prefix + name + "/";
    request.headers = {{"Content-Type", "application/xml; charset=utf-8"}};
    request.body = R"(<c:mkcalendar xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop><d:displayname>)" +
                   name + "</d:displayname><c:supported-calendar-component-set>" + components +
                   "</c:supported-calendar-component-set></d:prop></d:set></c:mkcalendar>";
    request = caldav::client::apply_auth(std::move(request), user, caldav::client::BasicAuth{kDavCommandsPassword});
    auto status = run([](platform::http::Request r) -> asio::awaitable<std::string> {
      auto sent = co_await caldav::client::http_client()->send(std::move(r));
      co_return sent ? std::to_string(sent->status()) : sent.error().text;
    }(std::move(request)));
    ASSERT_EQ(status, "201") << name;
  }
  void calendar(const std::string& id, const std::string& collection, const std::string& type,
                const std::string& access) {
    test::exec(pool, "INSERT INTO calendars (id, account_id, name, url, calendar_type, access_level, is_sync, "
                     "created_at, updated_at) VALUES ('" + id + "', 'acc', '" + id + "', '" + prefix + collection +
                     "', '" + type + "', '" + access + "', 1, 't', 't')");
  }
  caldav::client::SimpleWebDav web() const { return {user, caldav::client::BasicAuth{kDavCommandsPassword}}; }
  // The server's copy at a URL; empty when it has none.
  std::string server_text_at(const std::string& url) {
    auto got = run(web().get_with_etag(url));
    if (!got || got->status != 200) return "";
    return got->body;
  }

  static inline std::string* base = nullptr;
  static inline std::string* port = nullptr;
  static inline std::string* users_file = nullptr;
  std::string user, prefix;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::shared_ptr<app::AppState> state =
      std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
  Registry registry;
  std::mutex events_mutex;
  std::vector<std::string> events;
};

}  // namespace
}  // namespace brimlet::commands
