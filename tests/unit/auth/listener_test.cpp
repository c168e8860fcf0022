// The sign-in listener on a real loopback socket, played by a client that misbehaves: preconnects, foreign and
// stray requests, a client that sends nothing, an oversized upload. None of them ends the wait; the window
// script's token hand-over does, and every answer is the exact bytes.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <future>
#include <thread>

#include "auth/oauth2/listener.h"
#include "auth/oauth2/listener_request.h"

namespace brimlet::auth::oauth2 {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Outcome = std::expected<OAuthCallbackResult, error::IpcError>;

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    auto bound = bind_loopback_listener(io.get_executor());
    ASSERT_TRUE(bound);
    flow = *bound;
    EXPECT_EQ(flow.secret.size(), 32u);
    auto done = std::make_shared<std::promise<Outcome>>();
    outcome = done->get_future();
    asio::co_spawn(io, wait_for_callback(flow, clicks, clock), [done](std::exception_ptr e, Outcome o) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(o));
    });
    runner = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    if (outcome.valid() && outcome.wait_for(0s) != std::future_status::ready) {
      asio::post(io, [this] { flow.listener->close(); });
      outcome.wait_for(10s);
    }
    guard.reset();
    runner.join();
  }

  // One request; the whole answer until the listener closes the connection.
  std::string exchange(const std::string& bytes) {
    asio::io_context client;
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), flow.port));
    asio::write(socket, asio::buffer(bytes));
    std::string answer;
    std::error_code ec;
    asio::read(socket, asio::dynamic_buffer(answer), ec);
    return answer;
  }
  std::string get(const std::string& path, const std::string& host = "") {
    return "GET /" + flow.secret + path + " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(flow.port) : host) +
           "\r\n\r\n";
  }
  bool still_waiting() { return outcome.wait_for(50ms) == std::future_status::timeout; }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
  std::thread runner;
  rt::ManualClock clock;
  OAuthFlowState flow;
  ClickCounter clicks = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::future<Outcome> outcome;
};

TEST_F(Listener, StrayForeignAndSlowRequestsLeaveItWaitingThenTheTokenEndsIt) {
  {  // a preconnect: opened and closed without a byte
    asio::io_context client;
    tcp::socket socket(client);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), flow.port));
  }
  EXPECT_EQ(exchange(get("/oauth-debug?msg=click%20%3Ca%3E&i=1")), kNoContent);
  EXPECT_EQ(exchange(get("/oauth-external?url=https%3A%2F%2Fx")), kNoContent);
  EXPECT_EQ(exchange("GET /oauth-token?token=%7B%7D HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(flow.port) + "\r\n\r\n"),
            kNotFound);
  EXPECT_EQ(exchange(get("/oauth-cancel", "evil.example")), kNotFound);
  EXPECT_EQ(exchange(get("/favicon.ico")), kNotFound);
  EXPECT_EQ(exchange("POST /" + flow.secret + "/oauth-token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(flow.port) +
                     "\r\nContent-Length: 1048577\r\n\r\n"),
            kTooLarge);
  EXPECT_EQ(exchange("GET /\xC3\x28 HTTP/1.1\r\n\r\n"), kNotFound);
  EXPECT_TRUE(still_waiting());
  EXPECT_EQ(clicks->load(), 1u);

  // A client that connects and says nothing is cut after 5 s; the next one is served.
  asio::io_context client;
  tcp::socket silent(client);
  silent.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), flow.port));
  ASSERT_TRUE(clock.wait_for_timers(1));
  clock.advance(5s);
  std::string rest;
  std::error_code ec;
  asio::read(silent, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "");
  EXPECT_TRUE(still_waiting());

  EXPECT_EQ(exchange("POST /" + flow.secret + "/oauth-token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(flow.port) +
                     "\r\nContent-Length: 16\r\n\r\n{\"accessToken\":1}"),
            kDonePage);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto got = outcome.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, OAuthCallbackResult::Kind::token_json);
  EXPECT_EQ(got->text, "{\"accessToken\":1");
}

TEST_F(Listener, DecisionsOfTheWindowScript) {
  // Each decision ends one wait: the fixture's wait takes the first; the table is run over fresh waits below.
  EXPECT_EQ(exchange(get("/oauth-token?token=%7B%22a%22%3A1%7D")), kDonePage);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto got = outcome.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "{\"a\":1}");

  struct Case {
    std::string path;
    std::string answer;
    const char* key;  // null: cancelled
    const char* detail;
  } cases[] = {
      {"/oauth-cancel", std::string(kDonePage), nullptr, nullptr},
      {"/oauth-blocked", std::string(kNoContent), "error.auth.oauth_ip_blocked", "host= via="},
      {"/oauth-blocked?host=corp.example&via=title", std::string(kNoContent), "error.auth.oauth_ip_blocked",
       "host=corp.example via=title"},
      {"/oauth-token?nothing=1", std::string(kDonePage), "error.auth.token_parse_failed", nullptr},
  };
  for (const auto& c : cases) {
    auto done = std::make_shared<std::promise<Outcome>>();
    outcome = done->get_future();
    asio::co_spawn(io, wait_for_callback(flow, clicks, clock), [done](std::exception_ptr e, Outcome o) {
      if (e) done->set_exception(e);
      else done->set_value(std::move(o));
    });
    EXPECT_EQ(exchange(get(c.path)), c.answer) << c.path;
    ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
    auto o = outcome.get();
    if (!c.key) {
      ASSERT_TRUE(o);
      EXPECT_EQ(o->kind, OAuthCallbackResult::Kind::cancelled);
      continue;
    }
    ASSERT_FALSE(o) << c.path;
    EXPECT_EQ(o.error().message, c.key);
    EXPECT_EQ(o.error().detail, c.detail ? std::optional<std::string>(c.detail) : std::nullopt) << c.path;
  }
}

TEST_F(Listener, ACutUploadEndsTheSignIn) {
  asio::io_context client;
  tcp::socket socket(client);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), flow.port));
  const std::string head = "POST /" + flow.secret + "/oauth-token HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(flow.port) + "\r\nContent-Length: 100\r\n\r\nshort";
  asio::write(socket, asio::buffer(head));
  socket.shutdown(tcp::socket::shutdown_send);
  ASSERT_EQ(outcome.wait_for(10s), std::future_status::ready);
  auto got = outcome.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "error.auth.token_response_read_failed");
  EXPECT_EQ(got.error().detail, "early eof");
}

}  // namespace
}  // namespace brimlet::auth::oauth2
