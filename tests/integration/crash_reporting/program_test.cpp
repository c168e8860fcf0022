// The running program and the crash-report service: nothing leaves without the user's consent, what leaves is
// scrubbed, a fatal signal reaches the service at the next start (or is deleted unsent), and a service that is
// gone or hangs costs the commands nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/app_sandbox.h"
#include "support/fake_zeph.h"

namespace brimlet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeZeph;
using testing::Sandbox;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

std::map<std::string, std::string> crash_env(const FakeZeph& fake) {
  auto env = fake.environment();
  env["BRIMLET_CRASH_REPORT_URL"] = "https://" + std::string(kKey) + "@" + fake.origin().substr(8) + "/sentry/42";
  return env;
}

json sentry_events(const FakeZeph& fake) { return fake.control("GET", "/__fake/sentry")["events"]; }

std::filesystem::path crash_folder(const Sandbox& sandbox) { return sandbox.root() / "state" / "brimlet" / "crashes"; }

// Errors go to ec instead of being thrown, so a crash folder that does not exist yet counts as 0
// records, and eventually() can poll this while the program deletes files.
std::size_t record_count(const Sandbox& sandbox) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(crash_folder(sandbox), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".crash") ++n;
  }
  return n;
}

// The value is JSON, not bool, so that a test can store something that merely looks like a yes. A
// failed ASSERT leaves only this helper; the calling test goes on.
void set_consent(const Sandbox& sandbox, const json& value) {
  auto set = testing::call(sandbox, "set_setting", {{"scope", "device"}, {"key", "crashReportsEnabled"}, {"value", value}});
  ASSERT_EQ(set.code, 0) << set.value.dump();
}

// Expects code 0 and a null answer whatever the consent or the state of the service, so the caller
// learns nothing about whether the event was sent.
void report(const Sandbox& sandbox, const std::string& message, const std::string& label) {
  auto sent = testing::call(sandbox, "report_frontend_event",
                            {{"level", "error"}, {"message", message}, {"windowLabel", label}});
  ASSERT_EQ(sent.code, 0) << sent.value.dump();
  EXPECT_TRUE(sent.value.is_null());
}

TEST(CrashReportsOfTheProgram, NothingLeavesUntilTheUserAgreesAndWhatLeavesIsScrubbed) {
  FakeZeph fake;
  Sandbox sandbox({.prefix = "brimlet-crash", .env = crash_env(fake)});
  auto instance = testing::start(sandbox, "first");
  const std::string hostile = "TypeError at alice@home.example: Authorization: Bearer eyJ.secret.tok";

  report(sandbox, hostile, "main");
  for (const json& value : {json("true"), json(1), json(false)}) {
    set_consent(sandbox, value);  // only JSON true is a yes
    report(sandbox, hostile, "main");
  }
  // That nothing arrives cannot be polled for, so a fixed pause gives a background post time to
  // show up.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(sentry_events(fake).empty()) << sentry_events(fake).dump();
  EXPECT_TRUE(fake.journal_for("/sentry/api/42/envelope/").empty());

  set_consent(sandbox, true);
  // The label differs from the "main" of the earlier reports, so the tag checked below shows that
  // the single event is this one and not one held back from before consent.
  report(sandbox, hostile, "compose-7");
  ASSERT_TRUE(testing::eventually([&] { return sentry_events(fake).size() == 1; }, 10s)) << sentry_events(fake).dump();
  const json event = sentry_events(fake)[0]["event"];
  // Searching the whole dumped event catches a leak in any field, not just in the message.
  const std::string text = event.dump();
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["tags"]["window_label"], "compose-7");
  EXPECT_FALSE(event.contains("server_name"));
  EXPECT_EQ(event["environment"], "prod");
  EXPECT_TRUE(event["release"].get<std::string>().starts_with("brimlet-desktop@")) << event["release"];
  EXPECT_EQ(text.find("alice@home"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_NE(text.find("a***@home.example"), std::string::npos) << text;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // A name shorter than four characters could turn up in the text by chance.
  if (std::string(host).size() >= 4) {
    EXPECT_EQ(text.find(host), std::string::npos) << text;
  }

  // A later event does not carry the earlier one's tag from a scope left open.
  set_consent(sandbox, false);
  // Withdrawing consent takes effect in the running program: the count below stays at the one
  // event already sent.
  report(sandbox, hostile, "main");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sentry_events(fake).size(), 1u);
  instance->stop();
}

TEST(CrashReportsOfTheProgram, AFatalSignalIsSentAtTheNextStartOnlyWithConsent) {
  FakeZeph fake;
  auto env = crash_env(fake);
  // The sanitizer build's runtime would take the signal itself and exit: the program's own handler must see it.
  const char* inherited = std::getenv("ASAN_OPTIONS");
  // Options are separated by colons and a later one overrides an earlier one of the same name, so
  // these two go after whatever was inherited.
  env["ASAN_OPTIONS"] = std::string(inherited != nullptr ? inherited : "") + ":detect_leaks=0:handle_segv=0";
  Sandbox sandbox({.prefix = "brimlet-crash-signal", .env = env});
  {
    // The inner block ends this instance before the next one starts on the same sandbox, whose
    // state folder carries both the consent and the crash record over.
    auto instance = testing::start(sandbox, "crashing");
    set_consent(sandbox, true);
    ASSERT_EQ(::kill(instance->pid(), SIGSEGV), 0);
    auto code = instance->wait(20s);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 128 + SIGSEGV);
  }
  ASSERT_EQ(record_count(sandbox), 1u);
  EXPECT_TRUE(sentry_events(fake).empty());

  auto again = testing::start(sandbox, "after-crash");
  // Consent is not given again: the setting stored by the first run has to hold.
  ASSERT_TRUE(testing::eventually([&] { return sentry_events(fake).size() == 1; }, 15s)) << sentry_events(fake).dump();
  const json event = sentry_events(fake)[0]["event"];
  EXPECT_EQ(event["level"], "fatal");
  const json& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "SIGSEGV");
  const json& frames = exception["stacktrace"]["frames"];
  ASSERT_FALSE(frames.empty());
  bool program_frame = false;
  for (const auto& frame : frames) {
    ASSERT_TRUE(frame.contains("instruction_addr"));
    if (frame.contains("package")) {
      // A package is a bare file name, since a full path would reveal folder names such as the
      // user's home.
      EXPECT_EQ(frame["package"].get<std::string>().find('/'), std::string::npos) << frame.dump();
      program_frame = program_frame || frame["package"] == "brimlet";
    }
  }
  EXPECT_TRUE(program_frame) << frames.dump();
  // Polled, because the record may be deleted a moment after the service shows the event.
  EXPECT_TRUE(testing::eventually([&] { return record_count(sandbox) == 0; }, 5s));
  again->stop();
}

TEST(CrashReportsOfTheProgram, ARecordFoundWhileConsentIsOffIsDeletedUnsent) {
  FakeZeph fake;
  Sandbox sandbox({.prefix = "brimlet-crash-off", .env = crash_env(fake)});
  {
    auto instance = testing::start(sandbox, "crashing");
    ASSERT_EQ(::kill(instance->pid(), SIGSEGV), 0);
    ASSERT_TRUE(instance->wait(20s));
  }
  ASSERT_EQ(record_count(sandbox), 1u);
  auto again = testing::start(sandbox, "after-crash");
  ASSERT_EQ(testing::call(sandbox, "greet", {{"name", "Ann"}}).code, 0);
  EXPECT_TRUE(testing::eventually([&] { return record_count(sandbox) == 0; }, 5s));
  // Agreeing after the deletion must not bring the crash back, so no copy may be left in memory or
  // on disk.
  set_consent(sandbox, true);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(sentry_events(fake).empty()) << sentry_events(fake).dump();
  again->stop();
}

TEST(CrashReportsOfTheProgram, AServiceThatHangsOrIsGoneCostsTheCommandsNothing) {
  FakeZeph fake;
  // With times = 0 the answer is repeated for every matching request rather than used up.
  fake.script(testing::FakeMatch{.path = "/sentry/*"}, {testing::FakeAnswer{.hang = true, .times = 0}});
  Sandbox sandbox({.prefix = "brimlet-crash-hang", .env = crash_env(fake)});
  auto instance = testing::start(sandbox, "hanging");
  set_consent(sandbox, true);
  for (int i = 0; i < 40; ++i) {  // more than the queue holds
    const auto before = std::chrono::steady_clock::now();
    report(sandbox, "boom " + std::to_string(i), "main");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  }
  EXPECT_EQ(testing::call(sandbox, "greet", {{"name", "Ann"}}).code, 0);
  const auto stopping = std::chrono::steady_clock::now();
  // A plain SIGTERM instead of stop() lets the test time the exit and check its code itself.
  ASSERT_EQ(::kill(instance->pid(), SIGTERM), 0);
  auto code = instance->wait(20s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // The exit's bound, not one post timeout per queued report.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 8s);

  // Gone: the address names a port nobody listens on.
  Sandbox gone({.prefix = "brimlet-crash-gone",
                .env = {{"BRIMLET_CRASH_REPORT_URL", "https://" + std::string(kKey) + "@127.0.0.1:1/sentry/42"}}});
  auto lonely = testing::start(gone, "gone");
  set_consent(gone, true);
  for (int i = 0; i < 5; ++i) report(gone, "boom", "main");
  EXPECT_EQ(testing::call(gone, "greet", {{"name", "Ann"}}).code, 0);
  lonely->stop();
}

}  // namespace
}  // namespace brimlet
