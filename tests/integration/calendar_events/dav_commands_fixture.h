#pragma once
// What the event and todo commands' suites share: a fresh Radicale user who signs in through the fake backend (an
// organisation that allows a second account and names the peers' Radicale), whose calendars the program finds on
// the server; a scripted connection in front of the server that can refuse, hold and answer requests, reports
// chosen collections as read-only and records what was written; the command registry, the change events seen, and
// reads of the rows and of the server's copies.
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
#include <regex>
#include <set>
#include <thread>
#include "../../unit/db/db_test_support.h"
#include "account/credential.h"
#include "ascii/ascii.h"
#include "account/services.h"
#include "app/app_state.h"
#include "caldav/client/credentials.h"
#include "caldav/client/dav_clients.h"
#include "caldav/client/discovery.h"
#include "caldav/client/simple_webdav.h"
#include "calendar/sync/pass.h"
#include "calendar/sync/single_calendar.h"
#include "commands/areas.h"
#include "commands/registry.h"
#include "platform/http/client.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/peers.h"

namespace brimlet::testing {

// The backend the sign-ins ask, one for the whole test program: the backend client reads its address once.
inline FakeZeph& dav_commands_backend() {
  static FakeZeph fake;
  return fake;
}

}  // namespace brimlet::testing

namespace brimlet::commands {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using brimlet::testing::eventually;
// The peers' Dovecot lets any other user in with this password, so the sign-in's mail check passes for the new user.
constexpr const char* kDavCommandsPassword = "mailpw";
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
  // REPORTs that ask for calendar data (a pull's read of members) wait while set.
  std::atomic<bool> hold_reports{false};
  std::atomic<int> reports_held{0};
  // The moved resource gets a new ETag at its new place, as servers that tag by location give it.
  std::atomic<bool> retag_on_move{false};
  std::atomic<int> moves_held{0};  // MOVEs waiting for hold_moves to clear
  std::vector<std::string> log;    // "PUT <last path segment>", in the order sent
  std::vector<std::string> writes;  // "PUT <path>", "MOVE <path> <destination path>", in the order sent
  // Each PUT's precondition as sent ("If-Match <etag>", "If-None-Match *", "none") and the ETag of each PUT the
  // server took, in the order sent.
  std::vector<std::string> put_preconditions, put_etags;
  // Collection paths whose privileges are answered as the read privilege alone, as for a folder shared read-only.
  std::set<std::string> read_only_paths;
  // Lines the server's answers to reads (GET, REPORT) carry before every line that begins with the key, as a server
  // hands out what no client could store on it: key → line.
  std::vector<std::pair<std::string, std::string>> lines_read_before;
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

// A collection's path without its closing slash, whether the server or the store wrote it with one.
inline std::string collection_path(const std::string& url) {
  std::string path = path_of_url(url);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Whether a header's name is `name`, whatever case the server wrote it in.
inline bool is_header(std::string_view written, std::string_view name) { return ascii::ieq(written, name); }
inline bool is_etag_header(std::string_view name) { return is_header(name, "etag"); }

// A multistatus whose responses for `paths` carry the read privilege alone in place of the server's set.
inline std::string read_only_privileges(std::string body, const std::set<std::string>& paths) {
  static const std::regex response(R"(<([A-Za-z0-9]+:)?response[\s>][\s\S]*?</([A-Za-z0-9]+:)?response>)");
  static const std::regex href(R"(<(?:[A-Za-z0-9]+:)?href>([^<]*)</(?:[A-Za-z0-9]+:)?href>)");
  static const std::regex privileges(R"((<([A-Za-z0-9]+:)?current-user-privilege-set[^>]*>)[\s\S]*?)"
                                     R"((</([A-Za-z0-9]+:)?current-user-privilege-set>))");
  std::string out;
  auto from = body.cbegin();
  for (std::sregex_iterator it(body.cbegin(), body.cend(), response), end; it != end; ++it) {
    out.append(from, (*it)[0].first);
    std::string block = it->str();
    std::smatch named;
    if (std::regex_search(block, named, href) && paths.contains(collection_path(named[1].str()))) {
      std::smatch set;
      if (std::regex_search(block, set, privileges)) {
        const std::string p = set[2].str();
        block = set.prefix().str() + set[1].str() + "<" + p + "privilege><" + p + "read/></" + p + "privilege>" +
                set[3].str() + set.suffix().str();
      }
    }
    out += block;
    from = (*it)[0].second;
  }
  out.append(from, body.cend());
  return out;
}

// `text` with `line` before every line that begins with `key`, ended as that line's predecessor is (a CRLF, an
// escaped CR in a multistatus, or a bare LF).
inline std::string with_line_before(std::string text, const std::string& key, const std::string& line) {
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
    if (at == 0 || text[at - 1] != '\n') continue;
    const std::string_view before = std::string_view(text).substr(0, at);
    const std::string end = before.ends_with("\r\n") ? "\r\n" : before.ends_with("&#13;\n") ? "&#13;\n" : "\n";
    text.insert(at, line + end);
    at += line.size() + end.size();
  }
  return text;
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
  if (request.method == "REPORT" && request.body && request.body->find("calendar-data") != std::string::npos) {
    script->reports_held.fetch_add(1);
    while (script->hold_reports.load()) {
      asio::steady_timer wait(co_await asio::this_coro::executor, 5ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    script->reports_held.fetch_sub(1);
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
  std::set<std::string> read_only;
  if (request.method == "PROPFIND" && request.body &&
      request.body->find("current-user-privilege-set") != std::string::npos) {
    std::lock_guard lock(script->mutex);
    read_only = script->read_only_paths;
  }
  if (!read_only.empty()) {
    auto listed = co_await inner->send(std::move(request));
    if (!listed || listed->status() != 207) co_return listed;
    auto text = co_await listed->read_all(1 << 22);
    if (!text) co_return std::unexpected(text.error());
    platform::http::Headers kept;
    for (const auto& header : listed->headers())
      if (is_header(header.name, "content-type")) kept.push_back(header);
    co_return platform::http::Response::canned(207, std::move(kept), read_only_privileges(std::move(*text), read_only));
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
  const bool read = request.method == "GET" || request.method == "REPORT";
  auto answer = co_await inner->send(std::move(request));
  std::vector<std::pair<std::string, std::string>> lines_read_before;
  if (read && answer && answer->status() / 100 == 2) {
    std::lock_guard lock(script->mutex);
    lines_read_before = script->lines_read_before;
  }
  if (!lines_read_before.empty()) {
    const int status = answer->status();
    platform::http::Headers headers;
    for (const auto& header : answer->headers())
      if (!is_header(header.name, "content-length") && !is_header(header.name, "transfer-encoding"))
        headers.push_back(header);
    auto text = co_await answer->read_all(1 << 22);
    if (!text) co_return std::unexpected(text.error());
    for (const auto& [key, line] : lines_read_before) *text = with_line_before(std::move(*text), key, line);
    co_return platform::http::Response::canned(status, std::move(headers), std::move(*text));
  }
  if (retag && answer && answer->status() / 100 == 2) {
    auto current = co_await inner->send(retag_get);
    if (current && current->status() == 200) {
      auto text = co_await current->read_all(1 << 20);
      if (text) {
        // The server sets a PRODID of its own (as a calendar server may), which is what tags the copy anew: the text
        // stays ours.
        constexpr std::string_view kProdid = "PRODID:-//Retagging server//EN";
        const auto at = text->find("\nPRODID:");
        if (at != std::string::npos)
          text->replace(at + 1, text->find("\r\n", at + 1) - at - 1, kProdid);
        else
          text->insert(text->find("\r\n") + 2, std::string(kProdid) + "\r\n");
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
    // Before the first backend call: the client and the sign-in's mail defaults read these once.
    auto& backend = brimlet::testing::dav_commands_backend();
    for (const char* name : {"BRIMLET_ZEPH_API_URL", "BRIMLET_ZEPH_MAILBOX_URL"})
      setenv(name, backend.environment().at(name).c_str(), 1);
    if (auto peers = brimlet::testing::mail_peers())
      setenv("BRIMLET_LOGIN_SMTP_PORT", std::to_string(peers->smtps_port).c_str(), 1);
  }

  // A new Radicale user signed in as a user signs in, reached through the scripted connection.
  void SetUp() override {
    if (base == nullptr) GTEST_SKIP() << "no DAV peer (run under the mail_peers fixture)";
    auto peers = brimlet::testing::mail_peers();
    if (!peers) GTEST_SKIP() << "no mail peers (run under the mail_peers fixture)";
    account::credential::testing::reset_key_for_tests(std::string(kDavCommandsMachine));
    caldav::client::testing::forget_dav_base_urls();
    static int serial = 0;
    const std::string local = "davcmd-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    user = local + "@example.test";
    std::ofstream(*users_file, std::ios::app) << user << ":" << kDavCommandsPassword << "\n";
    prefix = "/" + local + "%40example.test/";
    auto transport = std::make_shared<caldav::client::DavTransport>();
    auto inner = caldav::client::http_client();
    auto wrapped = std::make_shared<caldav::client::DavConnection>(*inner);
    wrapped->send = std::bind_front(&scripted_send, inner, script);
    transport->requests = wrapped;
    // The program's discovery of the calendars meets the same server side as its collection reads.
    transport->discovery = [script = script] {
      auto service = caldav::client::create_http_service();
      auto scripted = std::make_shared<caldav::client::DavConnection>(*service);
      scripted->send = std::bind_front(&scripted_send, service, script);
      return std::shared_ptr<const caldav::client::DavConnection>(std::move(scripted));
    };
    brimlet::calendar::sync::set_transport_for_tests(transport);
    state->http = platform::http::ZephHttpClient::shared();
    register_auth(registry);
    register_accounts(registry);
    register_calendar_todos(registry);
    const Json entry = {{"appconfig_id", 1},
                        {"AllowMultipleAccounts", true},
                        {"AppServiceHosts", "127.0.0.1"},
                        {"AppServicePort", peers->imaps_port},
                        {"AppCalDAVConfiguration", {{"ServerAddress", "127.0.0.1"}, {"ServerPort", std::stoi(*port)}}}};
    brimlet::testing::dav_commands_backend().set_appconfig(user, Json::array({entry}));
    // The sign-in's first sync tells of the address books last; the tests' own events come after it.
    auto first_sync_ended = std::make_shared<std::atomic<bool>>(false);
    const auto listener = state->app_handle.listen("db:contacts_changed", [first_sync_ended](const Json& payload) {
      if (payload.contains("account_id") && payload["account_id"].is_string()) *first_sync_ended = true;
    });
    auto signed_in = call("login", {{"request", {{"email", user}, {"password", kDavCommandsPassword}}}});
    ASSERT_TRUE(signed_in) << signed_in.error().value.dump();
    account_id = signed_in->value("account_id", std::string());
    ASSERT_FALSE(account_id.empty()) << signed_in->dump();
    const bool ended = eventually([&] { return first_sync_ended->load(); }, 30s);
    state->app_handle.unlisten(listener);
    ASSERT_TRUE(ended) << "the sign-in's first sync did not end";
  }
  void TearDown() override {
    // A pass still running in the background may tell an event after the test: it must not reach the record this
    // fixture is about to destroy.
    for (const auto id : listeners) state->app_handle.unlisten(id);
    // What the sign-in started for the account (mail push, its first sync, the backend's follow-ups) ends here.
    if (!account_id.empty()) (void)run(account::services::stop_account_services(*state, account_id));
    // An added account's mail push ends with its test too.
    if (rt::has_process_runtime()) run(state->idle_manager->stop_all());
    script->refuse = false;
    script->hold_puts = false;
    script->hold_moves = false;
    script->hold_reports = false;
    brimlet::calendar::sync::set_transport_for_tests(nullptr);
    account::credential::testing::clear_cache_for_tests();
  }

  // Records these events as "<name> <payload>".
  void listen(std::initializer_list<const char*> names) {
    for (const char* name : names)
      listeners.push_back(state->app_handle.listen(name, [this, name](const Json& payload) {
        std::lock_guard lock(events_mutex);
        events.push_back(std::string(name) + " " + payload.dump());
      }));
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

  // The command `name` with a pull of the calendar landing between its reads of the row and its save: the pull reads
  // the server's copy and waits for the store's write turn, which the test holds; the command reads the row and
  // waits behind the pull to save; then the turn is let go. The command's answer, once the pull has ended too.
  Outcome call_while_a_pull_writes(const std::string& calendar_id, const std::string& name, const Json& args) {
    script->hold_reports = true;
    std::thread pull([this, calendar_id] { (void)run(brimlet::calendar::sync::sync_single_calendar(pool, calendar_id)); });
    const bool read = eventually([&] { return script->reports_held.load() > 0; }, 15s);
    auto turn = run(db::pool::begin_immediate(pool));
    script->hold_reports = false;
    const bool pull_waits = read && turn && eventually([&] { return pool->writers_queued() >= 1; }, 15s);
    std::optional<Outcome> answer;
    std::thread command([&] { answer = call(name, args); });
    const bool command_waits = pull_waits && eventually([&] { return pool->writers_queued() >= 2; }, 15s);
    if (turn) turn->rollback();
    pull.join();
    command.join();
    EXPECT_TRUE(read) << "the pull never read the calendar's members";
    EXPECT_TRUE(turn) << "the test could not take the write turn";
    EXPECT_TRUE(pull_waits) << "the pull never waited to write";
    EXPECT_TRUE(command_waits) << "the command never waited to save behind the pull";
    return std::move(*answer);
  }

  // Another client's write of `text` over the copy at `url`, under that copy's ETag; the ETag the server gave it.
  std::string write_as_another_client(const std::string& url, const std::string& text) {
    auto ours = run(web().head_etag(url));
    if (!ours || !*ours) {
      ADD_FAILURE() << "no ETag at " << url;
      return "";
    }
    auto put = run(web().put_update(url, text, kEventsIcs, **ours));
    if (!put) {
      ADD_FAILURE() << put.error() << "\n" << text;
      return "";
    }
    auto theirs = run(web().head_etag(url));
    return theirs && *theirs ? **theirs : "";
  }
  // Another client's earlier edit of the copy at `url` (a line of its own before `end`, the component's END line),
  // taken by a pass: from then on the row holds its place as a pull stores it (the href, where the program's own
  // write left the full URL), and a pull of their next edit changes only what they wrote.
  void take_an_earlier_edit_of_theirs(const std::string& calendar_id, const std::string& url, const std::string& end) {
    std::string text = server_text_at(url);
    const auto at = text.find(end);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at, "X-EARLIER-EDIT:theirs\r\n");
    ASSERT_FALSE(write_as_another_client(url, text).empty());
    auto pulled = run(brimlet::calendar::sync::sync_single_calendar(pool, calendar_id));
    ASSERT_TRUE(pulled) << pulled.error();
  }
  // The edit `name` of the `table` row `id` with a pull landing in it (call_while_a_pull_writes): answered, and sent
  // once, under `etag`, and taken, with no refusal told. The row's place must be as a pull stores it
  // (take_an_earlier_edit_of_theirs): a pull in the window that also rewrote the row's place would show any check of
  // the edit's version a change, however little of the row it looked at.
  void expect_edit_sent_under(const std::string& etag, const std::string& calendar_id, const std::string& table,
                              const std::string& id, const std::string& name, const Json& args) {
    const auto puts_before = script->preconditions().size();
    const std::string place = q("SELECT url FROM " + table + " WHERE id = '" + id + "'");
    auto answered = call_while_a_pull_writes(calendar_id, name, args);
    EXPECT_EQ(q("SELECT url FROM " + table + " WHERE id = '" + id + "'"), place)
        << "the pull in the edit's window moved the row: the edit never met another version in the same place";
    ASSERT_TRUE(answered) << answered.error().value.dump();
    const auto refused = [&] {
      for (const auto& line : seen())
        if (line.starts_with("db:calendar_sync_failed ")) return true;
      return false;
    };
    ASSERT_TRUE(eventually(
        [&] { return refused() || q("SELECT push_status FROM " + table + " WHERE id = '" + id + "'") == "ok"; }, 15s));
    ASSERT_FALSE(refused()) << "the edit was built on the older copy and sent under its ETag: "
                            << ::testing::PrintToString(seen());
    const auto sent = script->preconditions();
    ASSERT_EQ(sent.size(), puts_before + 1) << ::testing::PrintToString(sent);
    EXPECT_EQ(sent.back(), "If-Match " + etag);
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
    made.insert(name);
  }
  // A second account as the user adds one: the peers' Dovecot user bob, mail over implicit TLS. Its id.
  std::string add_other_account() {
    auto peers = brimlet::testing::mail_peers();
    if (!peers) {
      ADD_FAILURE() << "no mail peers (run under the mail_peers fixture)";
      return "";
    }
    const Json request{{"email", "bob@localhost"},         {"display_name", "Bob"},
                       {"imap_host", peers->imap_host},    {"imap_port", peers->imaps_port},
                       {"imap_security", "tls"},           {"imap_username", "bob"},
                       {"imap_password", "bobpw"},         {"smtp_host", peers->smtp_host},
                       {"smtp_port", peers->smtps_port},   {"smtp_security", "tls"},
                       {"smtp_username", "bob"},           {"smtp_password", "bobpw"}};
    auto added = call("add_account", {{"request", request}});
    EXPECT_TRUE(added) << added.error().value.dump();
    return added ? added->value("id", std::string()) : "";
  }

  // The program's id of the user's collection `collection` (made on the server first unless the test made it), as
  // a sync of the account's calendars finds it; with `access` "read-only" the server reports the read privilege
  // alone for it.
  std::string calendar(const std::string& collection, const std::string& type, const std::string& access = "") {
    const std::string path = collection_path(prefix + collection);
    if (access == "read-only") report_read_only(collection, true);
    if (!made.contains(collection))
      mkcalendar(collection, type == "todo" ? R"(<c:comp name="VTODO"/>)" : R"(<c:comp name="VEVENT"/>)");
    auto synced = call("sync_calendars", {{"accountId", account_id}});
    EXPECT_TRUE(synced) << synced.error().value.dump();
    auto listed = call("list_calendars", {{"accountId", account_id}});
    EXPECT_TRUE(listed) << listed.error().value.dump();
    if (listed)
      for (const auto& c : *listed)
        if (collection_path(c.value("url", std::string())) == path) {
          const std::string id = c.value("id", std::string());
          if (!c.value("is_sync", false)) switch_sync_on(id);
          return id;
        }
    ADD_FAILURE() << "the sync found no calendar at " << path << ": " << (listed ? listed->dump() : "");
    return "";
  }
  // From now on the server reports the collection as one the user may only read (or again as the user's own).
  void report_read_only(const std::string& collection, bool read_only) {
    std::lock_guard lock(script->mutex);
    if (read_only) {
      script->read_only_paths.insert(collection_path(prefix + collection));
    } else {
      script->read_only_paths.erase(collection_path(prefix + collection));
    }
  }
  // The user switches a found folder's sync on; the sync that follows ends before the test's own events.
  void switch_sync_on(const std::string& calendar_id) {
    auto synced = std::make_shared<std::atomic<bool>>(false);
    const auto listener = state->app_handle.listen("calendar:auto_sync_completed", [synced](const Json& payload) {
      if (payload.value("trigger", std::string()) == "calendar/set_calendar_sync") *synced = true;
    });
    auto switched = call("set_calendar_sync", {{"calendarId", calendar_id}, {"sync", true}});
    EXPECT_TRUE(switched) << switched.error().value.dump();
    EXPECT_TRUE(eventually([&] { return synced->load(); }, 15s)) << "no sync after switching " << calendar_id << " on";
    state->app_handle.unlisten(listener);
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
  std::string account_id;  // what the sign-in made
  std::set<std::string> made;  // collections made on the server
  std::shared_ptr<Script> script = std::make_shared<Script>();
  test::TempDir dir;
  db::pool::PoolHandle pool = test::migrated_pool(dir.path());
  std::shared_ptr<app::AppState> state =
      std::make_shared<app::AppState>(app::AppState{pool, platform::AppHandle::create()});
  Registry registry;
  std::mutex events_mutex;
  std::vector<std::string> events;
  std::vector<platform::ListenerId> listeners;
};

}  // namespace
}  // namespace brimlet::commands
