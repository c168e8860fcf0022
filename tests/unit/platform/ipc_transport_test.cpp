#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "platform/ipc_server.h"
#include "platform/single_instance.h"
#include "rt/runtime.h"
#include "temp_dir.h"
#include "support/eventually.h"

namespace brimlet::platform::ipc {
namespace {

using testing::TempDir;

using testing_support::poll_until;

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

class IpcTransport : public ::testing::Test {
 protected:
  IpcServer::Handlers handlers() {
    IpcServer::Handlers h;
    h.on_call = [this](CallRequest call, IpcReply reply) {
      if (call.cmd == "echo") reply.ok(call.args);
      if (call.cmd == "twice") {
        reply.ok("first");
        reply.err("second");
      }
      if (call.cmd == "window") reply.ok(call.window);
      if (call.cmd == "ordered") reply.ok(nlohmann::ordered_json{{"zeta", 1}, {"alpha", {{"y", true}, {"b", nullptr}}}});
      // "drop": the reply goes away unanswered.
    };
    h.on_launch = [this](std::vector<std::string> args, std::string cwd) {
      std::lock_guard lock(mutex_);
      launches_.push_back({std::move(args), std::move(cwd)});
    };
    return h;
  }

  std::unique_ptr<IpcServer> start(IpcServer::Options options = IpcServer::Options::defaults()) {
    auto server = IpcServer::listen(runtime_.context(), socket_, handlers(), options);
    EXPECT_TRUE(server.has_value()) << (server ? "" : server.error());
    return server ? std::move(*server) : nullptr;
  }

  IpcClient connect() {
    auto client = IpcClient::connect(socket_);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  static Answer call(IpcClient& client, std::string_view frame) {
    EXPECT_TRUE(client.send(frame).has_value());
    auto line = client.read_line();
    EXPECT_TRUE(line.has_value()) << (line ? "" : line.error());
    auto answer = parse_answer(line.value_or(""));
    EXPECT_TRUE(answer.has_value()) << line.value_or("");
    return answer.value_or(Answer{});
  }

  TempDir dir_;
  std::filesystem::path socket_ = dir_.path() / "ipc.sock";
  rt::Runtime runtime_{2};
  std::mutex mutex_;
  std::vector<Launch> launches_;
};

TEST_F(IpcTransport, AnswersEachCallOnceWithItsIdAndWritesTheSocket0600) {
  auto server = start();
  struct stat st {};
  ASSERT_EQ(::stat(socket_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  IpcClient client = connect();
  Answer echo = call(client, call_frame("abc", "echo", {{"name", "Ann"}}));
  EXPECT_EQ(echo.id, "abc");
  EXPECT_TRUE(echo.ok);
  EXPECT_EQ(echo.value, (nlohmann::ordered_json{{"name", "Ann"}}));

  Answer twice = call(client, call_frame(2, "twice", nlohmann::json::object()));
  EXPECT_EQ(twice.value, "first");
  // A reply dropped without an answer is still answered, once.
  Answer dropped = call(client, call_frame(3, "drop", nlohmann::json::object()));
  EXPECT_EQ(dropped.id, 3);
  EXPECT_FALSE(dropped.ok);
  // The next answer belongs to the next call: nothing extra was sent for "twice".
  EXPECT_EQ(call(client, R"({"id":4,"cmd":"window"})" "\n").value, "main");
  EXPECT_EQ(call(client, R"({"id":5,"cmd":"window","window":"compose-2"})" "\n").value, "compose-2");
}

TEST_F(IpcTransport, AnswersKeepTheMemberOrderTheyWereBuiltInUpToTheClient) {
  auto server = start();
  IpcClient client = connect();
  ASSERT_TRUE(client.send(call_frame(6, "ordered", nlohmann::json::object())).has_value());
  auto line = client.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"id":6,"ok":{"zeta":1,"alpha":{"y":true,"b":null}}})");
  auto answer = parse_answer(*line);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(to_text(answer->value), R"({"zeta":1,"alpha":{"y":true,"b":null}})");
}

TEST_F(IpcTransport, MalformedLinesGetAnErrorAndTheConnectionStaysUsable) {
  auto server = start();
  IpcClient client = connect();
  const char* bad[] = {"not json\n", "[1,2]\n", R"({"id":9,"cmd":5})" "\n", R"({"id":10,"subscribe":"mail"})" "\n",
                       R"({"id":11})" "\n"};
  for (const char* frame : bad) {
    Answer answer = call(client, frame);
    EXPECT_FALSE(answer.ok) << frame;
  }
  EXPECT_EQ(call(client, R"({"id":12})" "\n").id, 12);
  EXPECT_TRUE(call(client, call_frame(13, "echo", 1)).ok);
}

TEST_F(IpcTransport, AnIdBrokenByASurrogateComesBackAsItWasWritten) {
  auto server = start();
  IpcClient client = connect();
  ASSERT_TRUE(client.send(R"({"id":"call-\ud83d","cmd":"echo","args":1})" "\n").has_value());
  auto line = client.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_TRUE(line->starts_with(R"({"id":"call-\ud83d","err":{"code":"VALIDATION")")) << *line;
  EXPECT_TRUE(call(client, call_frame(2, "echo", 1)).ok);
}

// Broken text is what a page's JSON.stringify writes for a string cut inside a surrogate pair, or what a client
// sends from bytes it never checked: the caller still learns which of its calls failed.
TEST(IpcFrames, BrokenTextIsAnsweredWithTheCallersIdAndAValidationError) {
  struct Case {
    std::string name, frame;
    nlohmann::json id;  // null: no call could be read from the frame
  };
  const std::vector<Case> broken{
      {"lone high surrogate", R"({"id":7,"cmd":"search_threads","args":{"q":"\ud800"}})", 7},
      {"lone low surrogate", R"({"id":"a-1","cmd":"greet","args":{"name":"x\udc00y"}})", "a-1"},
      {"pair in the wrong order", R"({"id":8,"cmd":"greet","args":{"name":"\udc00\ud800"}})", 8},
      {"high surrogate then a plain escape", R"({"id":9,"cmd":"greet","args":{"name":"\ud800\u0041"}})", 9},
      {"surrogate in a key", R"({"id":10,"cmd":"greet","args":{"\udbff":1}})", 10},
      {"a byte that never starts UTF-8", "{\"id\":11,\"cmd\":\"greet\",\"args\":{\"name\":\"\xff\"}}", 11},
      {"an overlong NUL", "{\"id\":12,\"cmd\":\"greet\",\"args\":{\"name\":\"\xc0\x80\"}}", 12},
      {"a sequence cut short", "{\"id\":13,\"cmd\":\"greet\",\"args\":{\"name\":\"\xe2\x82\"}}", 13},
      {"an encoded surrogate", "{\"id\":14,\"cmd\":\"greet\",\"args\":{\"name\":\"\xed\xa0\x80\"}}", 14},
      {"broken text and no id", R"({"cmd":"greet","args":{"name":"\ud800"}})", nullptr},
      {"broken text in what is not JSON anyway", "{\"id\":15,\"cmd\":\"greet\" \xff", nullptr},
  };
  for (const auto& c : broken) {
    Request request = parse_request(c.frame);
    auto* bad = std::get_if<BadRequest>(&request);
    ASSERT_NE(bad, nullptr) << c.name;
    EXPECT_EQ(bad->id, c.id) << c.name;
    if (c.id.is_null()) continue;
    ASSERT_TRUE(bad->error.is_object()) << c.name << ": " << bad->error.dump();
    EXPECT_EQ(bad->error["code"], "VALIDATION") << c.name;
    EXPECT_EQ(bad->error["message"], "error.validation.invalid_text") << c.name;
  }
  // Well-formed text is a call as before: a real pair, an escaped backslash before "u", every plane of UTF-8.
  const std::vector<std::pair<std::string, std::string>> sound{
      {R"({"id":1,"cmd":"greet","args":{"name":"\ud83d\ude00"}})", "\xf0\x9f\x98\x80"},
      {R"({"id":1,"cmd":"greet","args":{"name":"\\ud800"}})", "\\ud800"},
      {"{\"id\":1,\"cmd\":\"greet\",\"args\":{\"name\":\"\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf\"}}",
       "\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [frame, name] : sound) {
    Request request = parse_request(frame);
    auto* call = std::get_if<CallRequest>(&request);
    ASSERT_NE(call, nullptr) << frame;
    EXPECT_EQ(call->args["name"], name) << frame;
  }
}

// An id that a lone surrogate escape breaks is what a page's JSON.stringify writes for such a string: the answer
// carries the id exactly as written, so that the page's own reader gives back the key of its pending call. Only an
// id that is not text at all (bytes that are not UTF-8) is answered as null.
TEST(IpcFrames, AnIdBrokenBySurrogatesIsAnsweredUnderTheTextTheCallerWrote) {
  struct Case {
    std::string name, frame, answered_id;
  };
  const std::vector<Case> cases{
      {"a lone high surrogate", R"({"id":"\ud800","cmd":"greet","args":{}})", R"("\ud800")"},
      {"a lone low surrogate inside text", R"({"cmd":"greet","id":"a\uDC00b"})", R"("a\uDC00b")"},
      {"blanks around the id", "{ \"id\" :\t\"x\\udbff\" , \"cmd\":\"greet\"}", R"("x\udbff")"},
      {"an object id", R"({"id":{"n":[1,"\ud800"],"s":"}"},"cmd":"greet"})", R"({"n":[1,"\ud800"],"s":"}"})"},
      {"the last of two ids, as the parser keeps", R"({"id":1,"cmd":"greet","id":"\udfff"})", R"("\udfff")"},
      {"an id key written with escapes", R"({"\u0069d":"\ud800","cmd":"greet"})", R"("\ud800")"},
      {"an escaped quote before the surrogate", R"({"id":"q\"\ud800","cmd":"greet"})", R"("q\"\ud800")"},
      {"broken text elsewhere, a sound id", R"({"id":"k-1","cmd":"greet","args":{"name":"\ud800"}})", R"("k-1")"},
      {"a sound id with escapes, broken text elsewhere", R"({"id":"\u00e9","args":{"n":"\ud800"},"cmd":"greet"})",
       "\"\xc3\xa9\""},
      {"an id of bytes that are not UTF-8", "{\"id\":\"\\ud800\xff\",\"cmd\":\"greet\"}", "null"},
      {"only a nested id", R"({"cmd":"greet","args":{"id":"\ud800"}})", "null"},
  };
  for (const auto& c : cases) {
    Request request = parse_request(c.frame);
    auto* bad = std::get_if<BadRequest>(&request);
    ASSERT_NE(bad, nullptr) << c.name;
    const std::string frame = err_frame(bad->id, bad->error);
    EXPECT_TRUE(frame.starts_with("{\"id\":" + c.answered_id + ",\"err\":{\"code\":\"VALIDATION\","))
        << c.name << ": " << frame;
    EXPECT_TRUE(frame.ends_with("}\n")) << c.name << ": " << frame;
  }
}

// A call member written twice leaves the command, its arguments or its window unknown: refused with the id.
TEST(IpcFrames, ACallMemberWrittenTwiceIsRefusedWithItsId) {
  for (const char* frame : {R"({"id":3,"cmd":"greet","cmd":"quit_app"})",
                            R"({"id":3,"cmd":"greet","args":{"name":"a"},"args":{"name":"b"}})",
                            R"({"id":3,"cmd":"greet","window":"main","window":"other"})"}) {
    Request request = parse_request(frame);
    auto* bad = std::get_if<BadRequest>(&request);
    ASSERT_NE(bad, nullptr) << frame;
    EXPECT_EQ(bad->id, 3) << frame;
    EXPECT_TRUE(bad->error.is_string() && bad->error.get<std::string>().ends_with("written twice")) << bad->error;
  }
  // Keys written twice inside the arguments reach the dispatcher as pointers relative to the arguments.
  Request request = parse_request(R"({"id":4,"cmd":"greet","args":{"name":"a","r":{"x/y":1,"x/y":2},"name":"b"}})");
  auto* call = std::get_if<CallRequest>(&request);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->repeated_args, (std::vector<std::string>{"/r/x~1y", "/name"}));
}

// A load frame carries any bytes as its body (base64 in the frame); a body that is not base64 is refused.
// A result written as text beforehand goes out as it stands: the frame is what the document would have made.
TEST(IpcFrames, APrewrittenResultIsAnsweredAsItsText) {
  const std::string text = R"([{"b":1,"a":"x\"y","c":null},[],"é"])";
  const auto document = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(ok_frame(7, prewritten_json(text)), ok_frame(7, document));
  EXPECT_EQ(ok_frame("id", prewritten_json("[]")), "{\"id\":\"id\",\"ok\":[]}\n");
  // Any other binary value is still serialised as one.
  const auto bytes = nlohmann::ordered_json::binary({0x5b, 0x5d});
  EXPECT_NE(ok_frame(1, bytes), "{\"id\":1,\"ok\":[]}\n");
}

TEST(IpcFrames, LoadFramesCarryTheirBodyBytesAndRefuseAnythingElse) {
  for (const std::string& body : {std::string(), std::string("a"), std::string("ab"), std::string("abc"),
                                  std::string("\x00\xff\x10 binary\n", 11)}) {
    std::string frame = load_frame(3, "img-proxy://x/?t=1", body);
    frame.pop_back();
    Request request = parse_request(frame);
    auto* load = std::get_if<LoadRequest>(&request);
    ASSERT_NE(load, nullptr) << frame;
    EXPECT_EQ(load->url, "img-proxy://x/?t=1");
    EXPECT_EQ(load->body, body) << frame;
  }
  for (const char* bad : {R"({"id":1,"load":{"url":"x:","body":"abc"}})", R"({"id":1,"load":{"url":"x:","body":"a=bc"}})",
                          R"({"id":1,"load":{"url":"x:","body":"ab!c"}})", R"({"id":1,"load":{"url":"x:","body":5}})",
                          R"({"id":1,"load":{"body":""}})", R"({"id":1,"load":"x:"})"}) {
    Request request = parse_request(bad);
    EXPECT_NE(std::get_if<BadRequest>(&request), nullptr) << bad;
  }
}

TEST_F(IpcTransport, FrameAboveTheCapClosesTheConnectionButOneAtTheCapIsServed) {
  auto options = IpcServer::Options::defaults();
  options.max_frame_bytes = 1024;
  auto server = start(options);

  IpcClient at_cap = connect();
  std::string prefix = R"({"id":1,"cmd":"echo","args":")";
  std::string frame = prefix + std::string(1024 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(frame.size(), 1024u);
  EXPECT_TRUE(call(at_cap, frame + "\n").ok);

  IpcClient over = connect();
  ASSERT_TRUE(over.send(std::string(2000, 'x')).has_value());
  EXPECT_FALSE(over.read_line().has_value());  // closed without an answer
  EXPECT_TRUE(call(at_cap, call_frame(2, "echo", 2)).ok);  // others are unaffected
}

TEST_F(IpcTransport, ConnectionsOfAnotherUserAreRefused) {
  auto options = IpcServer::Options::defaults();
  options.allowed_uid = ::geteuid() + 1;  // as if every peer were someone else
  auto server = start(options);
  IpcClient client = connect();
  (void)client.send(call_frame(1, "echo", 1));
  EXPECT_FALSE(client.read_line().has_value());
  EXPECT_EQ(server->connection_count(), 0u);
}

TEST_F(IpcTransport, SubscribersReceiveEventsAndAStalledOneIsDroppedWithoutHoldingUpOthers) {
  auto options = IpcServer::Options::defaults();
  options.max_pending_output_bytes = 64 * 1024;
  auto server = start(options);

  IpcClient watcher = connect();
  EXPECT_TRUE(call(watcher, subscribe_frame(1)).ok);
  nlohmann::ordered_json payload{{"scope", "general"}, {"key", nullptr}, {"op", "clear"}};
  server->publish(EventDelivery{"db:settings_changed", &payload, std::nullopt});
  auto line = watcher.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(*line, R"({"event":"db:settings_changed","payload":{"scope":"general","key":null,"op":"clear"},)"
                   R"("window":null})");

  // The watcher now stops reading while events keep coming.
  nlohmann::ordered_json big{{"blob", std::string(32 * 1024, 'y')}};
  const int published = 200;
  for (int i = 0; i < published; ++i) server->publish(EventDelivery{"db:mail_changed", &big, std::string("main")});

  IpcClient other = connect();
  EXPECT_TRUE(call(other, call_frame(2, "echo", 2)).ok);
  ASSERT_TRUE(poll_until([&] { return server->connection_count() == 1; }));

  int received = 0;
  while (watcher.read_line()) ++received;
  EXPECT_LT(received, published);
}

// What an exit waits for before it closes the transport: answers already given, until they are written out or their
// caller is gone, and never past its deadline. Events are not answers: a watcher that stopped reading holds nothing.
TEST_F(IpcTransport, WaitingForAnswersEndsOnceTheyAreWrittenOrTheirCallerIsGoneAndAtTheDeadline) {
  auto server = start();
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(200); };
  const auto in_time = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  EXPECT_TRUE(server->wait_for_answers(soon()));

  IpcClient watcher = connect();
  EXPECT_TRUE(call(watcher, subscribe_frame(1)).ok);
  nlohmann::ordered_json big{{"blob", std::string(1 << 20, 'y')}};
  server->publish(EventDelivery{"db:mail_changed", &big, std::string("main")});

  // A megabyte the socket cannot take whole, then a small answer behind it.
  const std::string megabyte(1 << 20, 'm');
  IpcClient late = connect();
  ASSERT_TRUE(late.send(call_frame(2, "echo", megabyte) + call_frame(3, "echo", 3)).has_value());
  ASSERT_TRUE(poll_until([&] { return server->unwritten_answers() == 2; }));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(server->wait_for_answers(asked + std::chrono::milliseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(200));
  auto first = late.read_line();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(server->wait_for_answers(in_time()));
  auto second = late.read_line();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(parse_answer(*second).value_or(Answer{}).id, 3);

  // A caller that leaves with its answer unread takes it along.
  {
    IpcClient gone = connect();
    ASSERT_TRUE(gone.send(call_frame(4, "echo", megabyte)).has_value());
    ASSERT_TRUE(poll_until([&] { return server->unwritten_answers() == 1; }));
  }
  EXPECT_TRUE(server->wait_for_answers(in_time()));
  EXPECT_EQ(server->unwritten_answers(), 0u);
}

TEST_F(IpcTransport, StaleSocketFileIsReplacedAndCloseRemovesTheSocket) {
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket_.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  auto stale = IpcClient::connect(socket_);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ConnectFailure::no_instance);

  auto server = start();
  IpcClient client = connect();
  EXPECT_TRUE(call(client, call_frame(1, "echo", 1)).ok);
  server->close();
  EXPECT_FALSE(std::filesystem::exists(socket_));
  EXPECT_FALSE(client.read_line().has_value());
}

// A caller that finds the socket's path connects: the path never names a socket that is bound but not yet
// listening (a second launch would be told no instance runs, though one does).
TEST_F(IpcTransport, APathThatExistsIsAlreadyListening) {
  // Odd while a start is under way: a refusal counts only when the whole attempt fell within one start (a connect
  // left waiting on a full backlog is refused by the close that ends a cycle, which is no start's fault).
  std::atomic<bool> stop{false};
  std::atomic<int> phase{0}, refused{0}, connected{0};
  std::thread watcher([&] {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_.c_str(), sizeof address.sun_path - 1);
    while (!stop.load()) {
      const int phase_before = phase.load();
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
      const int error = errno;
      ::close(fd);
      if (rc == 0) {
        ++connected;
      } else if (error == ECONNREFUSED && phase_before % 2 == 1 && phase.load() == phase_before) {
        ++refused;
      }
    }
  });
  for (int cycle = 0; cycle < 100 && !HasFailure(); ++cycle) {
    const int before = connected.load();
    ++phase;
    auto server = start();  // reports its own failure
    if (!server) break;     // an assertion here would leave the watcher running, and end the process
    EXPECT_TRUE(poll_until([&] { return connected.load() > before; }));
    ++phase;
    EXPECT_FALSE(std::filesystem::exists(socket_.string() + ".new"));
    server->close();
    EXPECT_TRUE(poll_until([&] { return !std::filesystem::exists(socket_); }));
  }
  stop = true;
  watcher.join();
  EXPECT_EQ(refused.load(), 0);
}

TEST_F(IpcTransport, SecondLaunchIsHandedOverThroughTheLockAndTheSocket) {
  auto first = InstanceLock::try_acquire(dir_.path());
  ASSERT_TRUE(first.has_value() && first->has_value());
  auto second = InstanceLock::try_acquire(dir_.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->has_value());  // held by the first

  EXPECT_EQ(hand_over_launch(socket_, {"brimlet", "x"}, "/w").value(), HandOver::no_instance);
  auto server = start();
  EXPECT_EQ(hand_over_launch(socket_, {"brimlet", "mailto:a@b.c", "--autostart"}, "/home/ann").value(),
            HandOver::handed_over);
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard lock(mutex_);
    return launches_.size() == 1;
  }));
  EXPECT_EQ(launches_[0].args, (std::vector<std::string>{"brimlet", "mailto:a@b.c", "--autostart"}));
  EXPECT_EQ(launches_[0].cwd, "/home/ann");

  first->reset();  // the holder ends: the lock is free again
  auto third = InstanceLock::try_acquire(dir_.path());
  EXPECT_TRUE(third.has_value() && third->has_value());
}

}  // namespace
}  // namespace brimlet::platform::ipc
