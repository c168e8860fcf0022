// The running program against a client of the same user that sends what no page would: frames nested a
// hundred thousand levels deep, names and keys of megabytes, control characters meant to forge log lines. Each
// gets an answer, and the program serves on.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc_client.h"
#include "platform/ipc_protocol.h"
#include "support/app_sandbox.h"
#include "support/process_memory.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using platform::ipc::IpcClient;
using testing::Sandbox;

testing::SandboxOptions hostile_sandbox() { return {.prefix = "brimlet-hostile", .patience = 15s}; }

IpcClient connect(const Sandbox& sandbox) {
  auto client = IpcClient::connect(sandbox.socket());
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message);
  return std::move(*client);
}

platform::ipc::Answer ask(IpcClient& client, std::string_view frame) {
  EXPECT_TRUE(client.send(frame).has_value());
  auto line = client.read_line();
  EXPECT_TRUE(line.has_value()) << (line ? "" : line.error());
  auto answer = platform::ipc::parse_answer(line.value_or(""));
  EXPECT_TRUE(answer.has_value()) << line.value_or("").substr(0, 300);
  return answer.value_or(platform::ipc::Answer{});
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Settings commands need the set-up to have placed its state.
void wait_until_serving(const Sandbox& sandbox) {
  ASSERT_TRUE(testing::eventually([&] { return testing::call(sandbox, "get_settings", {{"scope", "general"}}).code == 0; },
                                  15s));
}

TEST(HostileClient, AFrameNestedTooDeepGetsOneErrorAndTheInstanceServesOn) {
  Sandbox sandbox(hostile_sandbox());
  auto instance = testing::start(sandbox, "instance");
  IpcClient client = connect(sandbox);

  std::string deep = R"({"id":)" + nested(100'000) + R"(,"cmd":"greet","args":)" + nested(300'000) + "}\n";
  auto refused = ask(client, deep);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.id, nullptr);
  EXPECT_EQ(refused.value, "invalid request: nested deeper than 256 levels");

  // The same connection, and a new one, are answered as before.
  auto greeted = ask(client, platform::ipc::call_frame(2, "greet", {{"name", "Ann"}}));
  EXPECT_TRUE(greeted.ok);
  EXPECT_EQ(greeted.id, 2);
  EXPECT_EQ(greeted.value, "Hello, Ann! Welcome to Brimlet.");
  auto again = testing::call(sandbox, "greet", {{"name", "Bo"}});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.value, "Hello, Bo! Welcome to Brimlet.");

  // Nesting at the bound is still an ordinary call.
  auto at_bound = ask(client, platform::ipc::call_frame(3, "greet", {{"name", Json::parse(nested(254))}}));
  EXPECT_FALSE(at_bound.ok);  // a name must be text: the argument error, not the nesting refusal
  EXPECT_EQ(at_bound.id, 3);
  EXPECT_NE(at_bound.value.get<std::string>().find("greet"), std::string::npos);
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

TEST(HostileClient, OutsideTextIsCutInAnswersRefusedAsAnOversizedKeyAndEscapedInTheLog) {
  Sandbox sandbox(hostile_sandbox());
  auto instance = testing::start(sandbox, "instance");
  wait_until_serving(sandbox);
  IpcClient client = connect(sandbox);

  std::string long_name(1024 * 1024, 'n');
  auto unknown = ask(client, platform::ipc::call_frame(1, long_name, Json::object()));
  EXPECT_FALSE(unknown.ok);
  ASSERT_TRUE(unknown.value.is_string());
  EXPECT_EQ(unknown.value, "command " + std::string(256, 'n') + "…(1048576 bytes) not found");

  std::string huge_key(8 * 1024 * 1024, 'k');
  auto oversized = ask(
      client, platform::ipc::call_frame(2, "set_setting", {{"scope", "email"}, {"key", huge_key}, {"value", 1}}));
  EXPECT_FALSE(oversized.ok);
  // The answer as the instance wrote it: the error's members in their documented order.
  EXPECT_EQ(oversized.value, (nlohmann::ordered_json{{"code", "VALIDATION"},
                                                     {"message", "error.settings.key_too_long"},
                                                     {"detail", "the key takes 8388608 bytes, a key at most 256"}}));
  for (const char* command : {"get_setting", "delete_setting"}) {
    auto refused = ask(client, platform::ipc::call_frame(3, command, {{"scope", "email"}, {"key", huge_key}}));
    EXPECT_EQ(refused.value.value("message", ""), "error.settings.key_too_long") << command;
  }
  auto at_limit = ask(
      client, platform::ipc::call_frame(4, "set_setting", {{"scope", "general"}, {"key", std::string(256, 'k')}, {"value", 1}}));
  EXPECT_TRUE(at_limit.ok) << at_limit.value.dump();

  // A key outside the synchronised list is logged as a warning, with the key in it.
  const std::string forged = "[2026-01-01T00:00:00.000+00:00][ERROR][brimlet_desktop_lib::app] forged";
  auto written =
      ask(client, platform::ipc::call_frame(5, "set_setting", {{"scope", "email"}, {"key", "k\n" + forged}, {"value", 1}}));
  EXPECT_TRUE(written.ok) << written.value.dump();

  std::string log = testing::read_file(sandbox.log_file());
  std::istringstream lines(log);
  bool escaped_seen = false;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_FALSE(line.starts_with(forged)) << "a key forged a log line";
    EXPECT_LT(line.size(), 4096u) << line.substr(0, 200);
    escaped_seen |= line.find("key=k\\n" + forged) != std::string::npos;
  }
  EXPECT_TRUE(escaped_seen) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
}

// User and system CPU time of a process, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::istringstream stat(testing::read_file("/proc/" + std::to_string(pid) + "/stat"));
  std::string field;
  long ticks = 0;
  // Fields 14 and 15 (utime, stime); the command name in field 2 holds no blank for this program.
  for (int i = 1; i <= 15 && stat >> field; ++i)
    if (i >= 14) ticks += std::stol(field);
  return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(HostileClient, IdleConnectionsBeyondTheDescriptorBudgetAreRefusedWithoutSpinningOrFloodingTheLog) {
  Sandbox sandbox(hostile_sandbox());
  // The program inherits a small descriptor limit, so that idle connections could exhaust it.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto instance = testing::start(sandbox, "instance");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  wait_until_serving(sandbox);

  std::vector<IpcClient> idle;
  for (int i = 0; i < 400; ++i) {
    auto client = IpcClient::connect(sandbox.socket());
    ASSERT_TRUE(client.has_value()) << i;
    idle.push_back(std::move(*client));
  }
  std::this_thread::sleep_for(200ms);  // the program takes in what it will
  auto cpu_before = cpu_time(instance->pid());
  auto log_before = std::filesystem::file_size(sandbox.log_file());
  EXPECT_NE(testing::call(sandbox, "greet", {{"name", "Ann"}}).code, 0);  // refused, but answered
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_time(instance->pid()) - cpu_before, 300ms) << "the program spins";
  EXPECT_LT(std::filesystem::file_size(sandbox.log_file()) - log_before, 16u * 1024u) << "the log floods";

  idle.clear();
  EXPECT_TRUE(testing::eventually([&] { return testing::call(sandbox, "greet", {{"name", "Ann"}}).code == 0; }, 15s));
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

// Arguments no page would send, each answered with the caller's id and its own error, quickly, and the program
// serves on: broken text, a search of a million characters, NUL inside texts and paths, filter lists of a
// hundred thousand entries, page sizes that are no page sizes, ids that name nothing, folder names that would cut
// a command line, and a plain write of the download folder.
TEST(HostileClient, HostileArgumentsGetTheirOwnErrorsQuickly) {
  Sandbox sandbox(hostile_sandbox());
  auto instance = testing::start(sandbox, "instance");
  wait_until_serving(sandbox);
  IpcClient client = connect(sandbox);

  const std::string nul(1, '\0');
  const Json account_scope = {{"tag", "account"}};
  auto search = [](Json request) {
    request["account_id"] = "acc";
    if (!request.contains("query")) request["query"] = "report";
    return Json{{"request", request}};
  };
  auto list = [](Json per_page) { return Json{{"request", {{"folder_id", "nope"}, {"per_page", per_page}}}}; };
  std::vector<std::string> senders;
  for (int i = 0; i < 100'000; ++i) senders.push_back("s" + std::to_string(i) + "@x");
  struct Case {
    std::string name;
    std::string frame;
    std::string code;     // "" : a text error (the argument check)
    std::string message;  // the error's key, or a part of the text error
  };
  auto frame = [](int id, const char* cmd, const Json& args) { return platform::ipc::call_frame(id, cmd, args); };
  const std::vector<Case> cases{
      {"a lone surrogate", R"({"id":1,"cmd":"search_threads","args":{"request":{"query":"\ud800","account_id":"a"}}})" "\n",
       "VALIDATION", "error.validation.invalid_text"},
      {"bytes that are not UTF-8", "{\"id\":2,\"cmd\":\"greet\",\"args\":{\"name\":\"\xff\xfe\"}}\n", "VALIDATION",
       "error.validation.invalid_text"},
      {"a million-character term", frame(3, "search_threads", search({{"query", std::string(1'000'000, 'q')}})),
       "VALIDATION", "error.mail.search_invalid_request"},
      {"a NUL as the query", frame(4, "search_threads", search({{"query", nul}})), "VALIDATION",
       "error.mail.search_invalid_request"},
      {"a NUL inside a term", frame(5, "count_search_threads", search({{"query", "ab" + nul + "cd"}})), "VALIDATION",
       "error.mail.search_invalid_request"},
      {"100,000 senders", frame(6, "search_threads", search({{"filters", {{"from", senders}}}})), "VALIDATION",
       "error.mail.search_invalid_request"},
      {"limit 0", frame(7, "search_threads", search({{"limit", 0}})), "VALIDATION", "error.mail.invalid_page_size"},
      {"limit -1", frame(8, "search_threads", search({{"limit", -1}})), "VALIDATION", "error.mail.invalid_page_size"},
      {"limit 1.5", frame(9, "search_threads", search({{"limit", 1.5}})), "", "limit"},
      {"limit 1e308", frame(10, "search_threads", search({{"limit", 1e308}})), "", "limit"},
      {"per_page 0", frame(11, "list_messages", list(0)), "VALIDATION", "error.mail.invalid_page_size"},
      {"per_page -1", frame(12, "list_conversations", list(-1)), "VALIDATION", "error.mail.invalid_page_size"},
      {"per_page 1.5", frame(13, "list_messages", list(1.5)), "", "per_page"},
      {"per_page 1e308", frame(14, "list_messages", list(1e308)), "", "per_page"},
      {"the download folder as a plain setting",
       frame(15, "set_setting", {{"scope", "device"}, {"key", "downloadDirectory"}, {"value", "/tmp/.ssh"}}),
       "VALIDATION", "error.settings.key_not_writable"},
      {"an unknown folder's watermark", frame(16, "get_folder_sync_watermark", {{"folderId", "nope"}}), "NOT_FOUND",
       "error.mail.not_found"},
      {"a retry of nothing", frame(17, "retry_send", {{"accountId", "acc"}, {"messageId", "nope"}}), "NOT_FOUND",
       "error.mail.not_found"},
      {"an unknown attachment", frame(18, "download_attachment", {{"attachmentId", "nope"}}), "NOT_FOUND",
       "error.mail.attachment_failed"},
      {"older mail of an unknown folder", frame(19, "fetch_older_messages", {{"accountId", "acc"}, {"folderId", "nope"}}),
       "NOT_FOUND", "error.mail.not_found"},
      {"a folder name with a NUL",
       frame(20, "create_folder", {{"accountId", "acc"}, {"folderName", "a" + nul + "b"}}), "VALIDATION",
       "error.mail.folder_create_failed"},
      {"a folder name with CR LF",
       frame(21, "create_folder", {{"accountId", "acc"}, {"folderName", "x\r\nA1 LOGOUT"}}), "VALIDATION",
       "error.mail.folder_create_failed"},
      {"a saved path with a NUL",
       frame(22, "set_attachment_saved_path", {{"attachmentId", "a"}, {"savedPath", "/tmp/x" + nul + "y"}}), "",
       "NUL"},
      {"an argument written twice", R"({"id":23,"cmd":"greet","args":{"name":"a","name":"b"}})" "\n", "",
       "invalid args `name` for command `greet`: duplicate field `name`"},
      {"a request key written twice",
       R"({"id":24,"cmd":"search_threads","args":{"request":{"query":"a","account_id":"acc","query":"b"}}})" "\n", "",
       "invalid args `request` for command `search_threads`: duplicate field `query`"},
      {"a key written twice to a framework command",
       R"({"id":25,"cmd":"plugin:log|log","args":{"level":1,"message":"a","message":"b"}})" "\n", "",
       "invalid args `message` for command `plugin:log|log`: duplicate field `message`"},
      // Every text that is searched for meets the bound of the mail and contact searches (in a scope the record
      // check takes, so that the text is what is refused).
      {"a server search of a million characters",
       frame(26, "start_server_search",
             {{"query", std::string(1'000'000, 'q')}, {"accountId", "acc"}, {"scope", account_scope}}),
       "VALIDATION", "error.validation.invalid_query"},
      {"a server search for a NUL",
       frame(27, "start_server_search", {{"query", "a" + nul}, {"accountId", "acc"}, {"scope", account_scope}}),
       "VALIDATION", "error.validation.invalid_query"},
      {"a server search one past the bound",
       frame(28, "start_server_search", {{"query", std::string(513, 'q')}, {"accountId", "acc"}, {"scope", account_scope}}),
       "VALIDATION", "error.validation.invalid_query"},
      {"a recipient name for a million characters",
       frame(29, "resolve_recipient_names", {{"accountId", "acc"}, {"emails", {"a@x.test", std::string(1'000'000, 'e')}}}),
       "VALIDATION", "error.validation.invalid_query"},
      {"a recipient name for a NUL",
       frame(30, "resolve_recipient_names", {{"accountId", "acc"}, {"emails", {"a" + nul + "@x.test"}}}), "VALIDATION",
       "error.validation.invalid_query"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto started = std::chrono::steady_clock::now();
    auto answer = ask(client, c.frame);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    EXPECT_EQ(answer.id, static_cast<int>(i + 1)) << c.name << ": the caller's call never settles";
    EXPECT_FALSE(answer.ok) << c.name;
    const std::string shown = answer.value.dump().substr(0, 300);
    if (c.code.empty()) {
      EXPECT_TRUE(answer.value.is_string() &&
                  answer.value.get<std::string>().find(c.message) != std::string::npos)
          << c.name << ": " << shown;
    } else {
      EXPECT_TRUE(answer.value.is_object() && answer.value.value("code", "") == c.code &&
                  answer.value.value("message", "") == c.message)
          << c.name << ": " << shown;
    }
  }
  auto greeted = ask(client, platform::ipc::call_frame(99, "greet", {{"name", "Ann"}}));
  EXPECT_TRUE(greeted.ok);
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

// Calls with arguments no page would send (texts of up to a MiB, long arrays, objects of many keys, wrong types)
// over commands of every area that answer from the program itself. Once they are answered, the room they took
// goes back to the system: the optimised build's resident size returns under 120 MiB. The sanitizer build's
// allocator keeps freed blocks in its own quarantine and caches, so there it only has to come back within a margin
// of what it was before the run.
TEST(HostileClient, TheMemoryAnArgumentFuzzTookGoesBack) {
#if defined(BRIMLET_SANITIZED_PROGRAM)
  constexpr int kRounds = 12;
  constexpr bool kAbsoluteBound = false;
#else
  constexpr int kRounds = 60;
  constexpr bool kAbsoluteBound = true;
#endif
  Sandbox sandbox(hostile_sandbox());
  auto instance = testing::start(sandbox, "instance");
  wait_until_serving(sandbox);
  IpcClient client = connect(sandbox);
  const char* commands[] = {"greet", "get_settings", "set_setting", "search_threads", "count_search_threads",
                            "list_messages", "list_conversations", "get_folder_sync_watermark", "retry_send",
                            "download_attachment", "fetch_older_messages", "list_accounts", "get_sync_status",
                            "report_frontend_event", "set_attachment_saved_path", "create_folder"};
  const char* keys[] = {"name", "scope", "key", "value", "request", "accountId", "folderId", "messageId",
                        "attachmentId", "savedPath", "folderName", "level", "message", "windowLabel", "query"};
  std::mt19937 random(83);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  std::function<Json(int)> value = [&](int depth) -> Json {
    switch (pick(depth > 2 ? 5 : 8)) {
      case 0: return nullptr;
      case 1: return static_cast<std::int64_t>(random()) - (1ll << 31);
      case 2: return std::string(pick(64), static_cast<char>('a' + pick(26)));
      case 3: return std::string(std::size_t{1} << (10 + pick(11)), 'q');  // 1 KiB to 1 MiB
      case 4: return pick(2) == 0;
      case 5: {
        Json list = Json::array();
        for (std::size_t i = 0, n = pick(4) == 0 ? 20'000 : pick(8); i < n; ++i) list.push_back("s" + std::to_string(i));
        return list;
      }
      case 6: {
        Json record = Json::object();
        // Many keys only at the top: each member may nest again.
        for (std::size_t i = 0, n = depth == 0 && pick(4) == 0 ? 5'000 : pick(6); i < n; ++i)
          record[i < std::size(keys) ? keys[i] : "k" + std::to_string(i)] = i < 6 ? value(depth + 1) : Json(i);
        return record;
      }
      default: return Json::array({value(depth + 1), value(depth + 1)});
    }
  };
  // The baseline once the set-up's own work has settled.
  std::this_thread::sleep_for(2s);
  const auto before = testing::resident_bytes_of(instance->pid());
  int id = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const char* command : commands) {
      Json args = Json::object();
      for (std::size_t i = 0, n = 1 + pick(4); i < n; ++i) args[keys[pick(std::size(keys))]] = value(0);
      auto answer = ask(client, platform::ipc::call_frame(++id, command, args));
      ASSERT_EQ(answer.id, id) << command;
    }
  }
  const auto ceiling = kAbsoluteBound ? (120ull << 20) : before + (192ull << 20);
  std::uint64_t after = 0;
  const bool settled = testing::eventually([&] {
    after = testing::resident_bytes_of(instance->pid());
    return after > 0 && after < ceiling;
  }, 20s);
  ::testing::Test::RecordProperty("resident_before_mib", std::to_string(before >> 20));
  ::testing::Test::RecordProperty("resident_after_mib", std::to_string(after >> 20));
  EXPECT_TRUE(settled) << id << " calls: resident " << (after >> 20) << " MiB after them (before " << (before >> 20)
                       << " MiB, bound " << (ceiling >> 20) << " MiB)";
  EXPECT_TRUE(ask(client, platform::ipc::call_frame(++id, "greet", {{"name", "Ann"}})).ok);
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

// What one frame costs the instance: its answer, the time to it, the instance's CPU time until then and the peak
// resident size meanwhile, measured from a settled instance. The cost of one frame is held to another's by CPU
// time: on a loaded machine the time to the answer of two frames in a row differed threefold for the same work.
struct FrameCost {
  platform::ipc::Answer answer;
  std::chrono::milliseconds took;
  std::chrono::milliseconds cpu;
  std::uint64_t before;
  std::uint64_t peak;
  std::uint64_t growth() const { return peak > before ? peak - before : 0; }
};

FrameCost cost_of_frame(IpcClient& client, pid_t pid, const std::string& frame) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto before = testing::resident_bytes_of(pid);
  testing::reset_peak_resident_of(pid);
  const auto cpu_before = cpu_time(pid);
  const auto started = std::chrono::steady_clock::now();
  auto answer = ask(client, frame);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return FrameCost{std::move(answer), took, cpu_time(pid) - cpu_before, before, testing::peak_resident_bytes_of(pid)};
}

// A frame at the size limit that repeats keys at every one of 250 levels costs what its open objects hold, not a
// path per repeat: its refusal costs the instance about the CPU time the same frame without repeats costs to be
// answered (the whole frame is read before its arguments are looked at), and the instance's peak resident size grows
// by less than 150 MiB in the optimised build (78 MiB measured: the frame's own bytes, read and cut out of the
// stream). The sanitizer build's allocator keeps far more room per block, so there the bound only stops a cost that
// grows with the repeats (a path per repeat took gigabytes). Both frames are measured in the same run.
TEST(HostileClient, AFrameOfKeysRepeatedAtEveryDepthIsRefusedQuicklyInLittleMemory) {
#if defined(BRIMLET_SANITIZED_PROGRAM)
  constexpr std::uint64_t kGrowth = 768ull << 20;
#else
  constexpr std::uint64_t kGrowth = 150ull << 20;
#endif
  Sandbox sandbox(hostile_sandbox());
  auto instance = testing::start(sandbox, "instance");
  wait_until_serving(sandbox);
  IpcClient client = connect(sandbox);

  constexpr int kDepth = 250;
  constexpr std::size_t kFrameLimit = 40ull << 20;
  const std::size_t per_level = (kFrameLimit - 4096) / kDepth;
  // With `repeats` every level holds one key many times; without, the same bytes hold distinct keys.
  auto frame_of = [&](int id, bool repeats) {
    std::string frame = R"({"id":)" + std::to_string(id) + R"(,"cmd":"greet","args":{"name":"Ann","deep":)";
    frame.reserve(kFrameLimit);
    for (int level = 0; level < kDepth; ++level) {
      const std::size_t level_end = frame.size() + per_level;
      frame += '{';
      for (unsigned n = 0; frame.size() + 16 < level_end; ++n) {
        frame += repeats ? std::string("\"r\":0,") : "\"r" + std::to_string(n) + "\":0,";
      }
      frame += "\"k\":";
    }
    frame += '0';
    frame += std::string(kDepth, '}');
    frame += "}}\n";
    return frame;
  };
  auto cost_of = [&](const std::string& frame) { return cost_of_frame(client, instance->pid(), frame); };
  const std::string plain_frame = frame_of(1, false);
  ASSERT_LT(plain_frame.size(), kFrameLimit);
  const FrameCost plain = cost_of(plain_frame);
  EXPECT_TRUE(plain.answer.ok) << plain.answer.value.dump().substr(0, 300);
  const std::string repeated_frame = frame_of(2, true);
  ASSERT_LT(repeated_frame.size(), kFrameLimit);
  const FrameCost repeated = cost_of(repeated_frame);
  ::testing::Test::RecordProperty("peak_growth_mib", std::to_string(repeated.growth() >> 20));
  ::testing::Test::RecordProperty("plain_ms", std::to_string(plain.took.count()));
  ::testing::Test::RecordProperty("repeats_ms", std::to_string(repeated.took.count()));
  ::testing::Test::RecordProperty("plain_cpu_ms", std::to_string(plain.cpu.count()));
  ::testing::Test::RecordProperty("repeats_cpu_ms", std::to_string(repeated.cpu.count()));
  EXPECT_FALSE(repeated.answer.ok);
  EXPECT_EQ(repeated.answer.id, 2);
  EXPECT_EQ(repeated.answer.value, "invalid args `deep` for command `greet`: duplicate field `r`");
  EXPECT_LT(repeated.cpu, 2 * plain.cpu + 2s)
      << repeated.cpu.count() << " ms of CPU (plain: " << plain.cpu.count() << " ms; answered in "
      << repeated.took.count() << " ms, plain in " << plain.took.count() << " ms)";
  EXPECT_LT(repeated.peak, repeated.before + kGrowth)
      << "peak " << (repeated.peak >> 20) << " MiB, before " << (repeated.before >> 20) << " MiB";
  EXPECT_TRUE(ask(client, platform::ipc::call_frame(3, "greet", {{"name", "Ann"}})).ok);
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

// A frame at the size limit of a hundred objects nested one in the other under keys of 390 KB each, with repeats at
// the bottom: noting a path per repeat cost gigabytes (each path nearly the frame's length). It costs what the same
// frame without the repeats costs, plus one path: in the optimised build the peak grows by less than 200 MiB, and
// the refusal costs about the CPU time the plain frame costs to be answered.
TEST(HostileClient, AFrameOfLongKeysWithRepeatsAtTheBottomCostsWhatThePlainFrameCosts) {
#if defined(BRIMLET_SANITIZED_PROGRAM)
  constexpr std::uint64_t kGrowth = 1024ull << 20;
#else
  constexpr std::uint64_t kGrowth = 200ull << 20;
#endif
  Sandbox sandbox(hostile_sandbox());
  auto instance = testing::start(sandbox, "instance");
  wait_until_serving(sandbox);
  IpcClient client = connect(sandbox);

  constexpr int kDepth = 100;
  const std::string key_base(390 * 1000, 'k');
  auto frame_of = [&](int id, bool repeats) {
    std::string frame = R"({"id":)" + std::to_string(id) + R"(,"cmd":"greet","args":{"name":"Ann","deep":)";
    for (int level = 0; level < kDepth; ++level) frame += "{\"" + key_base + std::to_string(level) + "\":";
    frame += repeats ? R"({"r":1,"r":2,"s":1,"s":2,"t":1,"t":2,"u":1,"u":2})" : R"({"r":1,"s":1,"t":1,"u":1})";
    frame += std::string(kDepth, '}');
    frame += "}}\n";
    return frame;
  };
  auto cost_of = [&](const std::string& frame) { return cost_of_frame(client, instance->pid(), frame); };
  const std::string plain_frame = frame_of(1, false);
  ASSERT_GT(plain_frame.size(), 38u * 1000 * 1000);
  ASSERT_LT(plain_frame.size(), 40u << 20);
  const FrameCost plain = cost_of(plain_frame);
  EXPECT_TRUE(plain.answer.ok) << plain.answer.value.dump().substr(0, 300);
  const FrameCost repeated = cost_of(frame_of(2, true));
  ::testing::Test::RecordProperty("plain_growth_mib", std::to_string(plain.growth() >> 20));
  ::testing::Test::RecordProperty("repeats_growth_mib", std::to_string(repeated.growth() >> 20));
  ::testing::Test::RecordProperty("plain_ms", std::to_string(plain.took.count()));
  ::testing::Test::RecordProperty("repeats_ms", std::to_string(repeated.took.count()));
  ::testing::Test::RecordProperty("plain_cpu_ms", std::to_string(plain.cpu.count()));
  ::testing::Test::RecordProperty("repeats_cpu_ms", std::to_string(repeated.cpu.count()));
  EXPECT_FALSE(repeated.answer.ok);
  EXPECT_EQ(repeated.answer.id, 2);
  EXPECT_NE(repeated.answer.value.dump().find("duplicate field `r`"), std::string::npos)
      << repeated.answer.value.dump().substr(0, 300);
  EXPECT_LT(repeated.growth(), kGrowth) << (repeated.growth() >> 20) << " MiB (plain: " << (plain.growth() >> 20) << " MiB)";
  EXPECT_LT(repeated.growth(), plain.growth() + (96ull << 20))
      << (repeated.growth() >> 20) << " MiB (plain: " << (plain.growth() >> 20) << " MiB)";
  EXPECT_LT(repeated.cpu, 2 * plain.cpu + 1s)
      << repeated.cpu.count() << " ms of CPU (plain: " << plain.cpu.count() << " ms; answered in "
      << repeated.took.count() << " ms, plain in " << plain.took.count() << " ms)";
  EXPECT_TRUE(ask(client, platform::ipc::call_frame(3, "greet", {{"name", "Ann"}})).ok);
  EXPECT_FALSE(instance->wait(0ms).has_value()) << "the instance ended";
}

TEST(HostileClient, AnExistingDataFolderOpenToOthersIsTightened) {
  Sandbox sandbox(hostile_sandbox());
  std::filesystem::create_directories(sandbox.app_data());
  ASSERT_EQ(::chmod(sandbox.app_data().c_str(), 0777), 0);
  auto instance = testing::start(sandbox, "instance");
  wait_until_serving(sandbox);
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.app_data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace brimlet
