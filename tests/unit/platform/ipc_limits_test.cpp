// The transport under a hostile or careless client of the same user: connections beyond the bound, a process out
// of file descriptors, a client that pipelines calls without reading its answers.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "logging/setup.h"
#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "platform/ipc_server.h"
#include "rt/runtime.h"
#include "support/descriptor_exhaustion.h"
#include "temp_dir.h"
#include "support/eventually.h"

namespace brimlet::platform::ipc {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using testing_support::poll_until;

// A socket made before descriptors run out, connected later (connecting needs no new descriptor).
int unconnected_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

bool connect_to(int fd, const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Reads one line within the limit; nullopt on a timeout or the end of the stream.
std::optional<std::string> read_line(int fd, std::string& buffer, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto newline = buffer.find('\n'); newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::chrono::microseconds process_cpu_time() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

std::size_t lines_containing(const std::filesystem::path& file, std::string_view needle) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) count += line.find(needle) != std::string::npos;
  return count;
}

class IpcLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::InstallOptions log;
    log.dir = dir_.path() / "logs";
    log.to_stdout = false;
    ASSERT_EQ(logging::install(std::move(log)), std::nullopt);
  }
  void TearDown() override { logging::uninstall(); }

  std::unique_ptr<IpcServer> start(IpcServer::Options options) {
    IpcServer::Handlers handlers;
    handlers.on_call = [this](CallRequest call, IpcReply reply) {
      calls_.fetch_add(1);
      if (call.cmd == "echo") reply.ok(call.args);
      // A small request with a large answer: what the client leaves unread piles up fast.
      if (call.cmd == "page") reply.ok(std::string(4096, 'z'));
      if (call.cmd == "megabyte") reply.ok(std::string(1 << 20, 'm'));
      // Answered when the test says so, as a command that takes its time.
      if (call.cmd == "later") {
        std::lock_guard lock(later_mutex_);
        later_.push_back(std::move(reply));
      }
    };
    auto server = IpcServer::listen(runtime_.context(), socket_, std::move(handlers), options);
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error());
    return server ? std::move(*server) : nullptr;
  }

  std::filesystem::path log_file() const { return dir_.path() / "logs" / "brimlet.log"; }

  TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "ipc.sock";
  // Answers every call waiting on "later" with its own id.
  void answer_later() {
    std::vector<IpcReply> waiting;
    {
      std::lock_guard lock(later_mutex_);
      waiting.swap(later_);
    }
    for (const auto& reply : waiting) reply.ok("done");
  }

  rt::Runtime runtime_{2};
  std::atomic<int> calls_{0};
  std::mutex later_mutex_;
  std::vector<IpcReply> later_;
};

TEST_F(IpcLimits, AcceptFailuresBackOffWithOneLogLineAndTheWaitingCallerIsServedOnceDescriptorsReturn) {
  auto options = IpcServer::Options::defaults();
  options.accept_retry_min = 5ms;
  options.accept_retry_max = 80ms;
  auto server = start(options);
  int caller = unconnected_socket();
  ASSERT_GE(caller, 0);
  {
    testing::DescriptorExhaustion exhaustion;
    ASSERT_TRUE(exhaustion.exhausted());
    ASSERT_TRUE(connect_to(caller, socket_));  // queued in the backlog; every accept now fails
    auto cpu_before = process_cpu_time();
    std::this_thread::sleep_for(600ms);
    auto cpu_used = process_cpu_time() - cpu_before;
    // Retrying at once kept a core busy for the whole wait; backing off leaves it idle.
    EXPECT_LT(cpu_used, 150ms);
  }
  std::string frame = call_frame(1, "echo", "after");
  ASSERT_EQ(::write(caller, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  std::string buffer;
  auto line = read_line(caller, buffer);
  ASSERT_TRUE(line.has_value());
  auto answer = parse_answer(*line);
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->ok);
  EXPECT_EQ(answer->value, "after");
  ::close(caller);
  // A descriptor another thread of the process held while the table was filled, and closed after, lets the caller
  // in at once; the failures then come with the accepts after it, and only the next caller's accept ends them.
  auto next = IpcClient::connect(socket_);
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->send(call_frame(2, "echo", "next")).has_value());
  ASSERT_TRUE(next->read_line().has_value());

  EXPECT_EQ(lines_containing(log_file(), "accept 실패"), 1u);
  EXPECT_EQ(lines_containing(log_file(), "accept 재개"), 1u);
}

TEST_F(IpcLimits, ConnectionsBeyondTheBoundGetOneRefusalAndAFreedPlaceIsServedAgain) {
  auto options = IpcServer::Options::defaults();
  options.max_connections = 3;
  auto server = start(options);

  std::vector<IpcClient> held;
  for (int i = 0; i < 3; ++i) {
    auto client = IpcClient::connect(socket_);
    ASSERT_TRUE(client.has_value());
    ASSERT_TRUE(client->send(call_frame(i, "echo", i)).has_value());
    ASSERT_TRUE(client->read_line().has_value());
    held.push_back(std::move(*client));
  }
  for (int i = 0; i < 20; ++i) {
    auto extra = IpcClient::connect(socket_);
    ASSERT_TRUE(extra.has_value());
    auto line = extra->read_line();
    ASSERT_TRUE(line.has_value()) << "a refused caller is told why";
    auto answer = parse_answer(*line);
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value, "too many connections");
    EXPECT_FALSE(extra->read_line().has_value());  // and closed
  }
  EXPECT_EQ(lines_containing(log_file(), "새 연결 거절"), 1u);  // the flood of refusals is one line

  held.pop_back();
  EXPECT_TRUE(poll_until([&] {
    auto again = IpcClient::connect(socket_);
    if (!again || !again->send(call_frame(9, "echo", 9))) return false;
    auto line = again->read_line();
    auto answer = line ? parse_answer(*line) : std::nullopt;
    return answer && answer->ok;
  }));
}

TEST_F(IpcLimits, AClientThatPipelinesWithoutReadingIsPausedAndEveryCallIsStillAnsweredInOrder) {
  auto options = IpcServer::Options::defaults();
  options.max_calls_in_flight = 8;
  // Far below what the unread answers would reach if reading went on: the connection would be dropped.
  options.max_pending_output_bytes = 256 * 1024;
  auto server = start(options);

  int fd = unconnected_socket();
  ASSERT_TRUE(connect_to(fd, socket_));
  const int total = 5000;
  std::string requests;
  // Padded, so that the calls outgrow what the socket buffers hold by themselves.
  const nlohmann::json args{{"pad", std::string(400, 'p')}};
  for (int i = 0; i < total; ++i) requests += call_frame(i, "page", args);

  // Write without reading until the server stops taking more.
  std::size_t written = 0;
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 300) <= 0) break;
    ssize_t n = ::send(fd, requests.data() + written, requests.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
    if (written == requests.size()) break;
  }
  EXPECT_LT(written, requests.size()) << "the server kept reading calls whose answers nobody reads";
  // Dispatched: the bound plus the answers the socket buffers absorb, not the thousands sent.
  EXPECT_LT(calls_.load(), 500);

  // Reading now lets everything through: nothing was dropped, each call answered once, in order.
  std::string buffer;
  int next = 0;
  auto take_answer = [&](const std::string& line) {
    auto answer = parse_answer(line);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->id, next);
    ASSERT_TRUE(answer->ok);
    ++next;
  };
  while (next < total) {
    if (auto newline = buffer.find('\n'); newline != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      take_answer(line);
      if (::testing::Test::HasFatalFailure()) return;
      continue;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (written < requests.size() ? POLLOUT : 0)), 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0) << "stalled after " << next << " answers";
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, requests.data() + written, requests.size() - written, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP)) {
      auto line = read_line(fd, buffer, 10s);
      ASSERT_TRUE(line.has_value()) << "closed after " << next << " answers";
      take_answer(*line);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  ::close(fd);
  EXPECT_EQ(calls_.load(), total);
}

// A client whose calls all wait on commands that take their time: at the bound of calls nothing is read from it and
// nothing is being written to it, and it is still there to take every answer once the commands end.
TEST_F(IpcLimits, AClientWhoseCallsAllWaitOnSlowCommandsIsKeptUntilEachIsAnswered) {
  auto server = start(IpcServer::Options::defaults());
  constexpr int total = 70;
  std::string requests;
  for (int i = 0; i < total; ++i) requests += call_frame(i, "later", nullptr);
  const int fd = unconnected_socket();
  ASSERT_TRUE(connect_to(fd, socket_));
  ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
  ASSERT_TRUE(poll_until([&] { return calls_.load() == 64; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->connection_count(), 1u);

  std::string buffer;
  for (int answered = 0; answered < total; ++answered) {
    answer_later();
    auto line = read_line(fd, buffer, 10s);
    ASSERT_TRUE(line.has_value()) << "closed after " << answered << " answers";
    auto answer = parse_answer(*line);
    ASSERT_TRUE(answer && answer->ok);
    if (answered == total - 1) break;
    if (buffer.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(calls_.load(), total);
  ::close(fd);
}

// Clients that send the start of a large frame and stop: each waits outside the lane that large frames are read in,
// so that a large frame of another client is still read and answered.
TEST_F(IpcLimits, ClientsThatStopHalfwayThroughLargeFramesHoldUpNoOtherLargeFrame) {
  auto server = start(IpcServer::Options::defaults());
  const std::string start_of_frame = "{\"id\":1,\"cmd\":\"echo\",\"args\":\"" + std::string(512 * 1024, 's');
  struct Stalled {
    int fd;
    std::size_t sent = 0;
  };
  std::vector<Stalled> stalled;
  for (int c = 0; c < 4; ++c) {
    const int fd = unconnected_socket();
    ASSERT_TRUE(connect_to(fd, socket_));
    stalled.push_back({fd});
  }
  // Written as far as the program takes them (it took all of each, or the lane is held by the ones that stopped).
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < deadline) {
    bool pending = false;
    for (auto& s : stalled) {
      if (s.sent == start_of_frame.size()) continue;
      pending = true;
      const ssize_t n = ::send(s.fd, start_of_frame.data() + s.sent, start_of_frame.size() - s.sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) s.sent += static_cast<std::size_t>(n);
    }
    if (!pending) break;
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(300ms);

  auto client = IpcClient::connect(socket_, 10s);
  ASSERT_TRUE(client.has_value());
  client->set_receive_limit(10s);
  const std::string large(1 << 20, 'l');
  ASSERT_TRUE(client->send(call_frame(7, "echo", large)).has_value());
  auto line = client->read_line();
  ASSERT_TRUE(line.has_value()) << "the large frame was not answered";
  auto answer = parse_answer(*line);
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value, large);
  // A client that ends halfway is closed too, not waited for again and again.
  for (const auto& s : stalled) ::close(s.fd);
  EXPECT_TRUE(poll_until([&] { return server->connection_count() == 1; })) << server->connection_count();
}

// Forty clients that ask for megabyte answers and never read them, against a total of 16 MiB: each is read no
// further once its answers wait, the ones that read least are closed as the total is reached, and meanwhile a fresh
// caller and a client that reads its answers are served.
TEST_F(IpcLimits, ClientsThatNeverReadTheirAnswersAreBoundedTogetherAndTheSlowestAreClosed) {
  auto options = IpcServer::Options::defaults();
  options.max_held_bytes = 16u << 20;
  auto server = start(options);

  std::string requests;
  for (int i = 0; i < 64; ++i) requests += call_frame(i, "megabyte", nullptr);
  std::vector<int> silent;
  for (int c = 0; c < 40; ++c) {
    const int fd = unconnected_socket();
    ASSERT_TRUE(connect_to(fd, socket_));
    ASSERT_EQ(::send(fd, requests.data(), requests.size(), MSG_NOSIGNAL), static_cast<ssize_t>(requests.size()));
    silent.push_back(fd);
  }
  // Dispatched: the calls read before each client's first answer waited, not 64 of each.
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(calls_.load(), 40 * 8);
  EXPECT_LE(server->held_bytes(), options.max_held_bytes + (1u << 20));

  auto reader = IpcClient::connect(socket_);
  ASSERT_TRUE(reader.has_value());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(reader->send(call_frame(i, "megabyte", nullptr)).has_value());
    auto line = reader->read_line();
    ASSERT_TRUE(line.has_value()) << "the reading client's call " << i;
    auto answer = parse_answer(*line);
    ASSERT_TRUE(answer && answer->ok);
    EXPECT_EQ(answer->id, i);
  }
  auto fresh = IpcClient::connect(socket_);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(fresh->send(call_frame(1, "echo", "hi")).has_value());
  auto line = fresh->read_line();
  ASSERT_TRUE(line.has_value());
  auto answer = parse_answer(*line);
  ASSERT_TRUE(answer && answer->ok);
  EXPECT_EQ(answer->value, "hi");

  EXPECT_LE(server->held_bytes(), options.max_held_bytes + (1u << 20));
  // Closed: the ones that read least, not the ones that read.
  EXPECT_TRUE(poll_until([&] { return server->connection_count() < 40; }));
  EXPECT_GT(lines_containing(log_file(), "보관 바이트 총량 상한"), 0u);
  ASSERT_TRUE(reader->send(call_frame(99, "echo", "still")).has_value());
  auto still = reader->read_line();
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(parse_answer(*still)->value, "still");
  for (int fd : silent) ::close(fd);
  EXPECT_TRUE(poll_until([&] { return server->held_bytes() == 0; })) << server->held_bytes();
}

// Calls whose commands take their time hold the whole total, so a fresh client's next call waits for room; the
// client hangs up while it waits, and its connection leaves the table at once instead of holding its place for good.
TEST_F(IpcLimits, AConnectionWaitingForRoomSeesItsClientHangUp) {
  auto options = IpcServer::Options::defaults();
  options.max_held_bytes = 2u << 20;
  auto server = start(options);
  std::vector<int> slow;
  // One after another: frames being read together may hold only half the total.
  for (int c = 0; c < 7; ++c) {
    const int fd = unconnected_socket();
    ASSERT_TRUE(connect_to(fd, socket_));
    const std::string call = call_frame(1, "later", std::string(300 * 1024, 'w'));
    ASSERT_EQ(::send(fd, call.data(), call.size(), MSG_NOSIGNAL), static_cast<ssize_t>(call.size()));
    slow.push_back(fd);
    ASSERT_TRUE(poll_until([&] { return calls_.load() == c + 1; })) << c;
  }
  ASSERT_TRUE(poll_until([&] { return server->held_bytes() >= options.max_held_bytes; })) << server->held_bytes();

  const int waiting = unconnected_socket();
  ASSERT_TRUE(connect_to(waiting, socket_));
  std::string buffer;
  const std::string first = call_frame(1, "echo", "a") + call_frame(2, "echo", "b");
  ASSERT_EQ(::send(waiting, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  ASSERT_TRUE(read_line(waiting, buffer).has_value());  // the first frame is read; the second waits for room
  EXPECT_FALSE(read_line(waiting, buffer, 300ms).has_value());
  ASSERT_EQ(server->connection_count(), 8u);
  ::close(waiting);
  EXPECT_TRUE(poll_until([&] { return server->connection_count() == 7; })) << server->connection_count();

  // The room comes back once the commands answer.
  answer_later();
  std::string slow_buffer;
  for (int fd : slow) EXPECT_TRUE(read_line(fd, slow_buffer).has_value());
  auto client = IpcClient::connect(socket_);
  ASSERT_TRUE(client.has_value());
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(client->send(call_frame(id, "echo", "c")).has_value());
    auto line = client->read_line();
    ASSERT_TRUE(line.has_value()) << id;
    EXPECT_EQ(parse_answer(*line)->id, id);
  }
  for (int fd : slow) ::close(fd);
}

// A listener that takes no connection (its queue full): a client given a limit gives up within it and says why,
// instead of waiting for ever.
TEST(IpcClientLimits, AConnectToAFullQueueGivesUpWithinItsLimit) {
  TempDir dir;
  const auto path = dir.path() / "full.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> waiting;
  for (int i = 0; i < 8; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    waiting.push_back(fd);
  }
  const auto started = std::chrono::steady_clock::now();
  auto client = IpcClient::connect(path, 300ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ConnectFailure::other);
  EXPECT_TRUE(client.error().message.ends_with("the instance took no new connection in time")) << client.error().message;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  for (int fd : waiting) ::close(fd);
  ::close(listener);
}

}  // namespace
}  // namespace brimlet::platform::ipc
