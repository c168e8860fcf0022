// The libcurl transport against the fake backend: an answer handed over at its headers with its body read on
// demand, and calls dropped mid-body or mid-upload leave no transfer on the driver (run under ASan too). Every
// case runs twice: answers waited for by the transport's own thread, and by the reactor of the runtime its
// readers run on.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/transport.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/fake_zeph.h"
#include "support/process_memory.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::platform::http {
namespace {

using namespace std::chrono_literals;
using rt::testing::eventually;
using testing::FakeMatch;
using testing::FakeZeph;

// "<status> <body>", or "error: <why>".
asio::awaitable<std::string> get_text(std::shared_ptr<HttpTransport> transport, std::string url) {
  Request request;
  request.url = std::move(url);
  auto sent = co_await transport->send(std::move(request));
  if (!sent) co_return "error: " + sent.error().text;
  auto body = co_await sent->read_all(kDataAnswerLimit);
  if (!body) co_return "error: " + body.error().text;
  co_return std::to_string(sent->status()) + " " + *body;
}

// Reads the rest of a filler body piece by piece: its size, or why it stopped or held something else.
asio::awaitable<std::expected<std::size_t, std::string>> filler_size(Response& response) {
  std::size_t got = 0;
  for (;;) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().text);
    if (chunk->empty()) co_return got;
    if (chunk->find_first_not_of('x') != std::string::npos) co_return std::unexpected(std::string("not the filler"));
    got += chunk->size();
  }
}

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// The parameter: whether the runtime's reactor waits for the answers.
class Transport : public ::testing::TestWithParam<bool> {
 protected:
  Transport() {
    ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
    auto settings = settings_from_environment(5000ms, 15000ms);
    if (GetParam()) settings.executor = runtime.executor();
    auto made = HttpTransport::create(std::move(settings));
    EXPECT_TRUE(made) << made.error();
    transport = std::move(*made);
  }
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt::testing::run_on(runtime.executor(), std::move(task));
  }

  // Sends a GET answered with `size` filler bytes and reads its first piece; the rest streams, or waits while
  // the transfer is paused. Also gives the size of that first piece.
  std::expected<std::pair<Response, std::size_t>, std::string> open_filler(std::size_t size) {
    fake.script("/v1/echo/huge", {{.status = 200, .body_size = size}});
    Request request;
    request.url = fake.origin() + "/v1/echo/huge";
    // Tens of megabytes through the sanitized client on a busy machine outlast the transport's usual 15 s.
    request.timeout = std::chrono::milliseconds(120'000);
    auto sent = run(transport->send(request));
    if (!sent) return std::unexpected(sent.error().text);
    auto first = run(sent->read_chunk());
    if (!first || first->empty()) return std::unexpected(std::string("no first piece"));
    return std::pair<Response, std::size_t>(std::move(*sent), first->size());
  }

  // A transport of at most `per_server` requests to one server at once (waiting at most `wait` for a slot; none:
  // as long as the requests before it take), made the fixture's: none when it cannot be made.
  std::shared_ptr<HttpTransport> bounded_transport(std::size_t per_server,
                                                   std::optional<std::chrono::milliseconds> wait = std::nullopt) {
    auto settings = settings_from_environment(5000ms, 15000ms);
    if (GetParam()) settings.executor = runtime.executor();
    settings.connections_per_server = per_server;
    settings.connection_wait = wait;
    auto made = HttpTransport::create(std::move(settings));
    EXPECT_TRUE(made) << made.error();
    if (!made) return nullptr;
    transport = *made;
    return transport;
  }

  FakeZeph fake;
  rt::Runtime runtime{2};
  std::shared_ptr<HttpTransport> transport;
};

TEST_P(Transport, HeadersFirstThenTheBodyAsItIsRead) {
  fake.script("/v1/echo/trickle",
              {{.status = 200, .body = std::string(4000, 'x'), .trickle_bytes = 1000, .trickle_every = 300ms}});
  Request request;
  request.url = fake.origin() + "/v1/echo/trickle";
  const auto begun = std::chrono::steady_clock::now();
  auto sent = run(transport->send(request));
  ASSERT_TRUE(sent) << sent.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 600ms);  // not after the whole body
  EXPECT_EQ(sent->status(), 200);
  auto body = run(sent->read_all(kDataAnswerLimit));
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, std::string(4000, 'x'));
}

TEST_P(Transport, TrustIsVerifiedAgainstTheConfiguredRootsOnly) {
  auto settings = settings_from_environment(5000ms, 15000ms);
  settings.ca_file = "/nonexistent-ca.pem";
  settings.ca_dir = "/nonexistent-ca-dir";
  auto strict = HttpTransport::create(settings);
  ASSERT_TRUE(strict);
  Request request;
  request.url = fake.origin() + "/v1/echo/x";
  auto sent = run((*strict)->send(request));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, TransportErrorKind::connect) << sent.error().text;
  EXPECT_TRUE(fake.journal_for("/v1/echo/x").empty());
}

TEST_P(Transport, ADroppedBodyRemovesItsTransfer) {
  {
    auto opened = open_filler(300u << 20);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(transport->active_transfers(), 1u);
  }
  EXPECT_TRUE(eventually([&] { return transport->active_transfers() == 0; }));
  // The connection pool still serves the next request.
  Request request;
  request.url = fake.origin() + "/v1/echo/after";
  auto next = run(transport->send(request));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->status(), 200);
}

// Easy handles are reused from one transfer to the next: a later request must carry nothing of an earlier one
// (method, body, form, credentials, headers).
TEST_P(Transport, ARequestCarriesNothingOfTheRequestsBeforeIt) {
  auto send_and_read = [&](Request request) {
    auto sent = run(transport->send(std::move(request)));
    ASSERT_TRUE(sent) << sent.error().text;
    ASSERT_TRUE(run(sent->read_all(kDataAnswerLimit)));
  };
  Request post;
  post.method = "POST";
  post.url = fake.origin() + "/v1/echo/post";
  post.headers = {{"Authorization", "JWT secret-token"}, {"X-Extra", "1"}, {"Content-Type", "application/json"}};
  post.body = R"({"secret":true})";
  send_and_read(post);
  Request form_post;
  form_post.method = "POST";
  form_post.url = fake.origin() + "/v1/echo/form";
  Form form;
  form.text("field", "value");
  form_post.form = std::move(form);
  send_and_read(form_post);
  Request removal;
  removal.method = "DELETE";
  removal.url = fake.origin() + "/v1/echo/delete";
  removal.headers = {{"Cookie", "session=1"}};
  send_and_read(removal);
  for (int i = 0; i < 3; ++i) {
    Request get;
    get.url = fake.origin() + "/v1/echo/get";
    send_and_read(get);
  }

  const auto gets = fake.journal_for("/v1/echo/get");
  ASSERT_EQ(gets.size(), 3u);
  for (const auto& get : gets) {
    EXPECT_EQ(get.method, "GET");
    EXPECT_EQ(get.body_size, 0u);
    for (const char* name : {"Authorization", "X-Extra", "Content-Type", "Cookie", "Content-Length"})
      EXPECT_FALSE(get.header(name)) << name;
  }
  const auto removals = fake.journal_for("/v1/echo/delete");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].body_size, 0u);
  EXPECT_FALSE(removals[0].header("Authorization"));
  EXPECT_FALSE(removals[0].header("Content-Type"));
}

// Handles keep the options all requests share and take every other one anew: no verb, HEAD, body or time limit of
// a request may reach a later one. Handles take turns, so the table is run twice with an odd length: each shape
// then follows each other shape's handle at both distances.
TEST_P(Transport, EachRequestShapeArrivesAsSentWhateverCameBefore) {
  struct Shape {
    std::string method;
    std::optional<std::string> body{};
    Headers headers{};
    std::optional<Millis> timeout{};
    bool slow = false;  // answered after 700 ms: a shorter limit left by an earlier request would fail it
  };
  const Headers credentials{{"Authorization", "JWT secret-token"}, {"Content-Type", "application/json"}};
  const std::vector<Shape> shapes{
      {.method = "HEAD"},
      {.method = "GET"},
      {.method = "POST", .body = R"({"a":1})", .headers = credentials},
      {.method = "HEAD"},
      {.method = "POST", .body = R"({"b":22})"},
      {.method = "DELETE", .headers = {{"Cookie", "session=1"}}},
      {.method = "GET", .timeout = 300ms},
      {.method = "PUT", .body = R"({"c":333})"},
      {.method = "GET", .slow = true},
      {.method = "POST"},
      {.method = "PATCH", .body = R"({"d":4444})", .headers = credentials},
      {.method = "GET", .slow = true},
      {.method = "OPTIONS"},
  };
  ASSERT_EQ(shapes.size() % 2, 1u);
  fake.script(testing::FakeMatch{.path = "/v1/echo/slow/*"}, {{.delay = 700ms, .times = 0}});
  for (int pass = 0; pass < 2; ++pass) {
    for (std::size_t i = 0; i < shapes.size(); ++i) {
      const Shape& shape = shapes[i];
      const std::string path =
          (shape.slow ? "/v1/echo/slow/" : "/v1/echo/shape/") + std::to_string(pass) + "/" + std::to_string(i);
      SCOPED_TRACE(shape.method + " " + path);
      Request request;
      request.method = shape.method;
      request.url = fake.origin() + path;
      request.body = shape.body;
      request.headers = shape.headers;
      request.timeout = shape.timeout;
      auto sent = run(transport->send(std::move(request)));
      ASSERT_TRUE(sent) << sent.error().text;
      EXPECT_EQ(sent->status(), 200);
      auto body = run(sent->read_all(kDataAnswerLimit));
      ASSERT_TRUE(body) << body.error().text;
      // The answer's body comes back unless the request was a HEAD.
      EXPECT_EQ(body->empty(), shape.method == "HEAD") << *body;

      const auto seen = fake.journal_for(path);
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].method, shape.method);
      EXPECT_EQ(seen[0].body_size, shape.body ? shape.body->size() : 0u);
      EXPECT_EQ(seen[0].body, shape.body.value_or(""));
      for (const char* name : {"Authorization", "Cookie", "Content-Type"})
        EXPECT_EQ(seen[0].header(name).has_value(), find_header(shape.headers, name).has_value()) << name;
      EXPECT_EQ(seen[0].header("Content-Length").value_or("0"), std::to_string(seen[0].body_size));
    }
  }
  EXPECT_TRUE(eventually([&] { return transport->active_transfers() == 0; }));
}

// A caller starts its transfer itself when the driver is free and queues it for the driver when it is busy:
// calls from several threads at once must each get their own answer, and leave nothing behind.
TEST_P(Transport, CallsFromSeveralThreadsAtOnceGetTheirOwnAnswers) {
  rt::Runtime busy{4};
  constexpr int kCalls = 48;
  std::vector<rt::TaskHandle<std::string>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(rt::spawn(busy.executor(), get_text(transport, fake.origin() + "/v1/echo/many/" + std::to_string(i))));
  for (int i = 0; i < kCalls; ++i) {
    // Joined on their own runtime: a join frame finishing on another runtime's thread could outlive `busy`.
    auto text = rt::testing::run_on(busy.executor(), calls[i].join());
    ASSERT_TRUE(text.has_value()) << i;
    EXPECT_TRUE(text->starts_with("200 ")) << *text;
    EXPECT_NE(text->find("\"/v1/echo/many/" + std::to_string(i) + "\""), std::string::npos) << *text;
  }
  EXPECT_TRUE(eventually([&] { return transport->active_transfers() == 0; }));
}

// Requests one after the other go over one connection (no new TLS handshake each), also across a body read in
// pieces with the transfer pausing and resuming while the reader lags behind.
TEST_P(Transport, RequestsInTurnShareOneConnection) {
  constexpr std::size_t kBig = 8u << 20;  // far beyond the read-ahead: the transfer pauses many times
  fake.script("/v1/echo/big", {{.status = 200, .body_size = kBig}});
  Request big;
  big.url = fake.origin() + "/v1/echo/big";
  auto sent = run(transport->send(big));
  ASSERT_TRUE(sent) << sent.error().text;
  auto got = run(filler_size(*sent));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, kBig);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(run(get_text(transport, fake.origin() + "/v1/echo/turn")).starts_with("200 "));

  std::set<int> ports;
  for (const auto& entry : fake.journal()) ports.insert(entry.client_port);
  EXPECT_EQ(fake.journal().size(), 11u);
  EXPECT_EQ(ports.size(), 1u);
}

// With a bound per server, a request waits its turn while the bound's answers are still being read; a wait bound
// set apart ends it as a timeout without reaching the server, and a slot comes back as soon as an answer is dropped
// or read whole.
TEST_P(Transport, ARequestWaitsForAFreeSlotOfItsServerUntilAnAnswerIsDroppedOrReadWhole) {
  auto bounded = bounded_transport(2, 500ms);
  ASSERT_TRUE(bounded);
  auto first = open_filler(64u << 20);
  ASSERT_TRUE(first) << first.error();
  auto second = open_filler(64u << 20);
  ASSERT_TRUE(second) << second.error();

  Request waiting;
  waiting.url = fake.origin() + "/v1/echo/waiting";
  waiting.timeout = 500ms;
  auto refused = run(bounded->send(waiting));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TransportErrorKind::timeout) << refused.error().text;
  EXPECT_TRUE(fake.journal_for("/v1/echo/waiting").empty()) << "sent past the bound";

  first = std::unexpected(std::string("dropped"));
  EXPECT_TRUE(run(get_text(bounded, fake.origin() + "/v1/echo/after-drop")).starts_with("200 "));
  auto third = open_filler(64u << 20);
  ASSERT_TRUE(third) << third.error();
  // Read whole, the answer gives its slot back while its Response still lives.
  auto rest = run(filler_size(second->first));
  ASSERT_TRUE(rest) << rest.error();
  Request after_read;
  after_read.url = fake.origin() + "/v1/echo/after-read";
  after_read.timeout = 5000ms;
  auto next = run(bounded->send(after_read));
  ASSERT_TRUE(next) << next.error().text;
  EXPECT_EQ(next->status(), 200);
}

// A request's time limit counts from when it is sent: one that waited for its server's only slot longer than its
// limit is still answered when the server takes less than the limit. Without a wait bound, a request queued behind
// others has not failed however long its turn takes.
TEST_P(Transport, ARequestThatWaitedForASlotHasItsWholeLimitOnceSent) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> wait;  // for a slot
    std::chrono::milliseconds limit, answer_delay, held;
  } cases[] = {
      {"a wait bound beyond the hold", 10s, 1500ms, 700ms, 1200ms},
      {"no wait bound, a hold five times the limit", std::nullopt, 300ms, 0ms, 1500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bounded = bounded_transport(1, c.wait);
    ASSERT_TRUE(bounded);
    auto first = open_filler(64u << 20);
    ASSERT_TRUE(first) << first.error();
    const std::string path = std::string("/v1/echo/late-") + (c.wait ? "bounded" : "unbounded");
    fake.script(path, {{.status = 200, .body = std::string("late"), .delay = c.answer_delay}});
    std::string answer;
    std::atomic<bool> ended{false};
    std::thread waiting([&] {
      Request late;
      late.url = fake.origin() + path;
      late.timeout = c.limit;
      auto sent = run(bounded->send(late));
      answer = sent ? std::to_string(sent->status()) : "error: " + sent.error().text;
      ended = true;
    });
    std::this_thread::sleep_for(c.held);
    EXPECT_TRUE(fake.journal_for(path).empty()) << "sent while the only slot was held";
    EXPECT_FALSE(ended.load()) << "the queued request ended before its turn";
    first = std::unexpected(std::string("dropped"));
    waiting.join();
    EXPECT_EQ(answer, "200");
    EXPECT_EQ(fake.journal_for(path).size(), 1u);
  }
}

// Writes never take a server's last slot: a read goes out at once while a write holds the other slot and a second
// write waits its turn.
TEST_P(Transport, AReadGetsTheSlotWritesLeaveWhileWritesWait) {
  auto bounded = bounded_transport(2);
  ASSERT_TRUE(bounded);
  fake.script("/v1/echo/put-held", {{.status = 204, .delay = 2500ms}});
  const auto put = [&](const char* path, std::string& out) {
    Request request;
    request.method = "PUT";
    request.url = fake.origin() + path;
    request.body = "BEGIN:VCALENDAR";
    auto sent = run(bounded->send(request));
    out = sent ? std::to_string(sent->status()) : "error: " + sent.error().text;
  };
  std::string held, queued;
  std::thread first([&] { put("/v1/echo/put-held", held); });
  ASSERT_TRUE(eventually([&] { return !fake.journal_for("/v1/echo/put-held").empty(); }, 5s));
  std::thread second([&] { put("/v1/echo/put-queued", queued); });
  std::this_thread::sleep_for(200ms);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(get_text(bounded, fake.origin() + "/v1/echo/read")).starts_with("200 "));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1500ms) << "the read waited behind the writes";
  EXPECT_TRUE(fake.journal_for("/v1/echo/put-queued").empty()) << "a second write took the slot kept for reads";
  first.join();
  second.join();
  EXPECT_EQ(held, "204");
  EXPECT_EQ(queued, "200");
}

// A connection's socket stays watched between its requests. Closed by the server while idle (its keep-alive
// limit), it turns ready for good: the driver must not go on waking for it, and the next request takes a new
// connection.
TEST_P(Transport, AnIdleConnectionTheServerClosesCostsNothingAndIsReplaced) {
  fake.script("/v1/echo/idle", {{.close_after = 100ms}});
  EXPECT_TRUE(run(get_text(transport, fake.origin() + "/v1/echo/idle")).starts_with("200 "));
  std::this_thread::sleep_for(400ms);  // closed by now
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(1s);
  EXPECT_LT(process_cpu_seconds() - before, 0.3);
  EXPECT_TRUE(run(get_text(transport, fake.origin() + "/v1/echo/next")).starts_with("200 "));
  const auto idle = fake.journal_for("/v1/echo/idle");
  const auto next = fake.journal_for("/v1/echo/next");
  ASSERT_EQ(idle.size(), 1u);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_NE(idle[0].client_port, next[0].client_port);
}

// Answers that end their connection ("Connection: close"): the client closes each one (through the driver, which
// forgets the socket it watched), every request gets a new one, and no descriptor is left open.
TEST_P(Transport, ConnectionsClosedAfterTheirAnswerLeaveNothingOpen) {
  fake.script("/v1/echo/once", {{.status = 200, .headers = {{"Connection", "close"}}, .body = "ok", .times = 0}});
  const std::string url = fake.origin() + "/v1/echo/once";
  EXPECT_EQ(run(get_text(transport, url)), "200 ok");
  const auto descriptors = open_descriptors();
  constexpr int kRequests = 10;
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(run(get_text(transport, url)), "200 ok") << i;
  EXPECT_EQ(open_descriptors(), descriptors);
  std::set<int> ports;
  for (const auto& entry : fake.journal_for("/v1/echo/once")) ports.insert(entry.client_port);
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kRequests + 1));
}

// A POST whose connection closes before any answer, sent after a GET left a pooled connection. The library
// resends an ordinary request on a new connection by itself, so the server may act on it twice; one that asks
// for a fresh connection goes out once, on a connection of its own, and fails instead.
TEST_P(Transport, ARequestThatMustNotGoOutTwiceIsNeverResent) {
  struct Case {
    bool fresh;
    std::size_t arrivals;
  };
  for (const Case c : {Case{false, 2}, Case{true, 1}}) {
    SCOPED_TRACE(c.fresh ? "fresh connection" : "pooled connection");
    fake.clear_journal();
    EXPECT_TRUE(run(get_text(transport, fake.origin() + "/v1/echo/warm")).starts_with("200 "));
    fake.script(FakeMatch{.method = "POST", .path = "/v1/echo/create"}, {{.drop = true}});
    Request create;
    create.method = "POST";
    create.url = fake.origin() + "/v1/echo/create";
    create.body = R"({"name":"one"})";
    create.headers.push_back({"Content-Type", "application/json"});
    create.fresh_connection = c.fresh;
    auto sent = run(transport->send(create));
    const auto warm = fake.journal_for("/v1/echo/warm");
    const auto arrived = fake.journal_for("/v1/echo/create");
    ASSERT_EQ(warm.size(), 1u);
    ASSERT_EQ(arrived.size(), c.arrivals);
    if (c.fresh) {
      ASSERT_FALSE(sent);
      EXPECT_NE(sent.error().kind, TransportErrorKind::connect) << sent.error().text;  // it was sent: not "never sent"
      EXPECT_NE(arrived[0].client_port, warm[0].client_port);
    } else {
      ASSERT_TRUE(sent) << sent.error().text;  // the resend got the fake's ordinary answer
      EXPECT_EQ(arrived[0].client_port, warm[0].client_port);
    }
    fake.clear_scripts();
  }
  EXPECT_TRUE(eventually([&] { return transport->active_transfers() == 0; }));
}

// While its reader lags, a transfer is paused and its socket is not watched: a driver that kept polling a socket
// full of unread data would spin a core until the reader came back.
TEST_P(Transport, APausedTransferCostsNothingWhileItsReaderWaits) {
  auto opened = open_filler(64u << 20);
  ASSERT_TRUE(opened) << opened.error();
  auto& [response, first] = *opened;
  // The read-ahead fills and the transfer pauses, sooner or later on a busy machine: some second from then on
  // must cost next to nothing, which a driver spinning on the unread socket never gives.
  bool quiet = false;
  for (int second = 0; second < 15 && !quiet; ++second) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    quiet = process_cpu_seconds() - before < 0.3;
  }
  EXPECT_TRUE(quiet);
  // The reader comes back: the rest arrives.
  auto rest = run(filler_size(response));
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(first + *rest, 64u << 20);
}

TEST_P(Transport, AnUploadDroppedMidwayRemovesItsTransfer) {
  const auto dir = std::filesystem::temp_directory_path() / ("brimlet-drop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "big.bin";
  std::ofstream(path).close();
  std::filesystem::resize_file(path, 1ull << 30);
  std::atomic<std::uint32_t> percent{0};
  auto progress = std::make_shared<const UploadProgress>([&](std::uint32_t p, std::uint64_t) { percent = p; });
  Request request;
  request.method = "POST";
  request.url = fake.origin() + "/v1/upload";
  request.timeout = 600s;
  Form form;
  form.file("files", FilePart{path.string(), 1ull << 30, nullptr, progress}, "big.bin", std::nullopt);
  request.form = std::move(form);
  auto task = rt::spawn(runtime.executor(), transport->send(std::move(request)));
  ASSERT_TRUE(eventually([&] { return percent.load() >= 3; }, 60s));
  task.abort();
  EXPECT_FALSE(run(task.join()).has_value());
  EXPECT_TRUE(eventually([&] { return transport->active_transfers() == 0; }));
  std::filesystem::remove_all(dir);
}

// A body is taken whole only up to its reader's limit, whether the answer declares its length or not: one byte
// over it fails with the answer-too-large key, and the rest of the body is never read.
TEST_P(Transport, ABodyOverItsReadersLimitIsRefused) {
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    std::size_t size;
    bool chunked;
    bool taken;
  };
  const std::vector<Case> cases{{kLimit, false, true},      {kLimit + 1, false, false}, {kLimit, true, true},
                                {kLimit + 1, true, false}, {0, true, true},            {0, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : " declared"));
    // A JSON text of the size: "{", filler, "}".
    testing::FakeAnswer answer{.status = 200, .body = "", .chunked = c.chunked};
    if (c.size > 0) {
      answer.body = "{";
      answer.body_size = c.size - 2;
      answer.body_tail = "}";
    }
    fake.script("/v1/echo/capped", {answer});
    Request request;
    request.url = fake.origin() + "/v1/echo/capped";
    auto sent = run(transport->send(request));
    ASSERT_TRUE(sent) << sent.error().text;
    auto body = run(sent->read_all(kLimit));
    if (c.taken) {
      ASSERT_TRUE(body) << body.error().text;
      EXPECT_EQ(body->size(), c.size);
    } else {
      ASSERT_FALSE(body);
      EXPECT_TRUE(body.error().text.starts_with(std::string(kAnswerTooLargeKey) + ": ")) << body.error().text;
    }
    fake.clear_scripts();
  }
}

// A 1 GiB answer to a reader that takes a few megabytes: refused as soon as the limit is passed (declared: before
// any of it is read), the memory of the process barely moves, and the connection pool serves the next request.
TEST_P(Transport, AGibibyteAnswerCostsNoMoreThanTheLimit) {
  constexpr std::size_t kGibibyte = std::size_t{1} << 30;
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "declared");
    fake.script("/v1/echo/gib", {{.status = 200, .body_size = kGibibyte, .chunked = chunked}});
    const auto before = testing::resident_bytes();
    testing::reset_peak_resident();
    const auto begun = std::chrono::steady_clock::now();
    {
      Request request;
      request.url = fake.origin() + "/v1/echo/gib";
      request.timeout = std::chrono::milliseconds(120'000);
      auto sent = run(transport->send(request));
      ASSERT_TRUE(sent) << sent.error().text;
      auto body = run(sent->read_all(kConfigAnswerLimit));
      EXPECT_FALSE(body.has_value());
      if (!body) {
        EXPECT_TRUE(body.error().text.starts_with(kAnswerTooLargeKey)) << body.error().text;
      }
    }
    const auto peak = testing::peak_resident_bytes();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    std::printf("1 GiB %s answer: refused in %.2f s, resident %llu MB before, peak %llu MB\n",
                chunked ? "chunked" : "declared", seconds, static_cast<unsigned long long>(before >> 20),
                static_cast<unsigned long long>(peak >> 20));
    EXPECT_LT(peak - std::min(peak, before), std::uint64_t{100} << 20);
    EXPECT_TRUE(eventually([&] { return transport->active_transfers() == 0; }));
    EXPECT_TRUE(run(get_text(transport, fake.origin() + "/v1/echo/after")).starts_with("200 "));
    fake.clear_scripts();
  }
}

// The driver's timer under transfers that end, are cancelled and time out together, round after round: quick
// answers, limits running out while the server waits, calls aborted while their answers hang, and bodies dropped
// midway. Each of them moves the library's next limit; once all are over, nothing is left and the idle driver
// costs nothing (a timer armed again and again for a limit already past would keep a core busy).
TEST_P(Transport, TimersOfTransfersEndingCancelledAndTimingOutTogetherLeaveTheDriverIdle) {
  fake.script(FakeMatch{.path = "/v1/echo/late"}, {{.delay = 400ms, .times = 0}});
  fake.script(FakeMatch{.path = "/v1/echo/hang"}, {{.hang = true, .times = 0}});
  fake.script(FakeMatch{.path = "/v1/echo/trickle"},
              {{.status = 200, .body_size = 1 << 20, .trickle_bytes = 4096, .trickle_every = 5ms, .times = 0}});
  auto timed = [](std::string url, std::chrono::milliseconds limit) {
    Request request;
    request.url = std::move(url);
    request.timeout = limit;
    return request;
  };
  auto ask = [](std::shared_ptr<HttpTransport> transport, Request request) -> asio::awaitable<std::string> {
    auto sent = co_await transport->send(std::move(request));
    if (!sent) co_return "error";
    auto body = co_await sent->read_all(kDataAnswerLimit);
    co_return body ? "ok" : "error";
  };
  auto dropped_midway = [](std::shared_ptr<HttpTransport> transport, Request request) -> asio::awaitable<std::string> {
    auto sent = co_await transport->send(std::move(request));
    if (!sent) co_return "error";
    auto first = co_await sent->read_chunk();
    co_return first ? "dropped" : "error";
  };
  rt::Runtime callers{3};
  for (int round = 0; round < 6; ++round) {
    std::vector<rt::TaskHandle<std::string>> calls;
    std::vector<rt::TaskHandle<std::string>> aborted;
    for (int i = 0; i < 8; ++i) {
      const auto limit = std::chrono::milliseconds(60 + 25 * i + 7 * round);
      calls.push_back(rt::spawn(callers.executor(), ask(transport, timed(fake.origin() + "/v1/echo/quick", 5s))));
      calls.push_back(rt::spawn(callers.executor(), ask(transport, timed(fake.origin() + "/v1/echo/late", limit))));
      calls.push_back(
          rt::spawn(callers.executor(), dropped_midway(transport, timed(fake.origin() + "/v1/echo/trickle", 5s))));
      aborted.push_back(rt::spawn(callers.executor(), ask(transport, timed(fake.origin() + "/v1/echo/hang", 5s))));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(40 + 30 * round));
    for (auto& call : aborted) call.abort();
    for (auto& call : calls) (void)rt::testing::run_on(callers.executor(), call.join());
    for (auto& call : aborted) (void)rt::testing::run_on(callers.executor(), call.join());
  }
  EXPECT_TRUE(eventually([&] { return transport->active_transfers() == 0; }, 10s)) << transport->active_transfers();
  // Idle now: some second from here on costs next to nothing, which a driver looping on its timer never gives.
  bool quiet = false;
  double least = 1e9;
  for (int second = 0; second < 10 && !quiet; ++second) {
    const double before = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    least = std::min(least, process_cpu_seconds() - before);
    quiet = least < 0.05;
  }
  EXPECT_TRUE(quiet) << "the least CPU time of an idle second: " << least << " s";
  // And it still serves.
  EXPECT_TRUE(run(get_text(transport, fake.origin() + "/v1/echo/after")).starts_with("200 "));
}

INSTANTIATE_TEST_SUITE_P(Waiters, Transport, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Reactor" : "OwnThread";
});

class TransportOnAReactor : public Transport {};

// The context whose reactor waited for the answers shuts down (its runtime ends) while the transport lives on:
// the transport's own thread takes over, and a caller on another runtime still gets its answers.
TEST_P(TransportOnAReactor, OutlivesTheRuntimeWhoseReactorWaited) {
  auto settings = settings_from_environment(5000ms, 15000ms);
  std::shared_ptr<HttpTransport> outliving;
  {
    rt::Runtime doomed{1};
    settings.executor = doomed.executor();
    auto made = HttpTransport::create(settings);
    ASSERT_TRUE(made) << made.error();
    outliving = std::move(*made);
    const auto before = rt::testing::run_on(doomed.executor(), get_text(outliving, fake.origin() + "/v1/echo/before"));
    EXPECT_EQ(before.substr(0, 4), "200 ");
  }
  EXPECT_EQ(run(get_text(outliving, fake.origin() + "/v1/echo/after")).substr(0, 4), "200 ");
  EXPECT_TRUE(eventually([&] { return outliving->active_transfers() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Waiters, TransportOnAReactor, ::testing::Values(true),
                         [](const ::testing::TestParamInfo<bool>&) { return "Reactor"; });

}  // namespace
}  // namespace brimlet::platform::http
