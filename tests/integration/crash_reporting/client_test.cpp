// The whole client in a child process of its own (it is set up once per process): an uncaught exception reaches
// the service with its frames before the process ends, and is not reported a second time by the abort that
// follows; the informational backend event carries its tag and extras, and a later event neither.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "crash_reporting/backend_info.h"
#include "crash_reporting/client.h"
#include "crash_reporting/fatal_record.h"
#include "logging/frontend_event.h"
#include "support/fake_zeph.h"

namespace brimlet::crash_reporting {
namespace {

using namespace std::chrono_literals;
using testing::FakeZeph;

constexpr const char* kClientKey = "0123456789abcdef0123456789abcdef";

struct CrashFolder {
  std::filesystem::path path;
  CrashFolder() {
    char name[] = "/tmp/brimlet-crash-client-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~CrashFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

InitOptions options_for(const FakeZeph& fake, const std::filesystem::path& folder) {
  ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
  InitOptions options;
  options.dsn = "not a dsn";
  options.dsn_override = "https://" + std::string(kClientKey) + "@" + fake.origin().substr(8) + "/sentry/42";
  options.version = "1.2.3";
  options.crash_folder = folder;
  return options;
}

// Runs `body` in a child and waits for it; the raw wait status.
template <typename Body>
int in_child(Body body) {
  pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(CrashClient, AnUncaughtExceptionIsSentWithItsFramesOnce) {
  FakeZeph fake;
  CrashFolder folder;
  int status = in_child([&] {
    init(options_for(fake, folder.path));
    set_consent(true);
    // On a thread of its own, where nothing catches it (the test framework would on this one).
    std::thread([] { throw std::runtime_error("sync failed for alice@home.example"); }).join();
  });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  auto events = fake.control("GET", "/__fake/sentry")["events"];
  ASSERT_EQ(events.size(), 1u) << events.dump();
  const auto& event = events[0]["event"];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "brimlet-desktop@1.2.3");
  const auto& exception = event["exception"]["values"][0];
  EXPECT_EQ(exception["type"], "std::runtime_error");
  EXPECT_EQ(exception["value"], "sync failed for a***@home.example");
  ASSERT_FALSE(exception["stacktrace"]["frames"].empty());
  for (const auto& frame : exception["stacktrace"]["frames"]) {
    if (frame.contains("package")) {
      EXPECT_EQ(frame["package"].get<std::string>().find('/'), std::string::npos);
    }
  }
  // The abort after the report leaves no record to be sent again.
  EXPECT_TRUE(list_fatal_records(folder.path).empty());
}

TEST(CrashClient, BackendInfoCarriesItsTagAndExtrasAndALaterEventNeither) {
  FakeZeph fake;
  CrashFolder folder;
  int status = in_child([&] {
    auto options = options_for(fake, folder.path);
    options.install_hooks = false;
    init(std::move(options));
    capture_backend_info("inline_cid_fixup", "before consent", {});
    set_consent(true);
    capture_backend_info("inline_cid_fixup", "inline_cid_fixup completed",
                         {{"messages_changed", 3}, {"resumed", true}, {"note", {{"to", "bob@work.example"}}}});
    logging::report_frontend_event("warn", "later", "main");
    shutdown();
  });
  ASSERT_TRUE(WIFEXITED(status));
  auto events = fake.control("GET", "/__fake/sentry")["events"];
  ASSERT_EQ(events.size(), 2u) << events.dump();
  const auto& info = events[0]["event"];
  EXPECT_EQ(info["level"], "info");
  EXPECT_EQ(info["message"]["formatted"], "inline_cid_fixup completed");
  EXPECT_EQ(info["tags"], (nlohmann::json{{"backend_source", "inline_cid_fixup"}}));
  EXPECT_EQ(info["extra"]["messages_changed"], 3);
  EXPECT_EQ(info["extra"]["resumed"], true);
  EXPECT_EQ(info["extra"]["note"]["to"], "b***@work.example");
  const auto& later = events[1]["event"];
  EXPECT_EQ(later["level"], "warning");
  EXPECT_EQ(later["tags"], (nlohmann::json{{"window_label", "main"}}));
  EXPECT_FALSE(later.contains("extra"));
}

TEST(CrashClient, AnUnusableAddressLeavesTheClientFailedAndSilent) {
  FakeZeph fake;
  CrashFolder folder;
  int status = in_child([&] {
    auto options = options_for(fake, folder.path);
    options.dsn_override.reset();
    options.install_hooks = false;
    init(std::move(options));
    if (crash_reporting::status() != Status::failed) ::_exit(3);
    set_consent(true);
    capture_backend_info("x", "y", {});
    logging::report_frontend_event("error", "z", "main");
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(fake.control("GET", "/__fake/sentry")["events"].empty());
}

TEST(CrashClient, DebugOutputOnlyForExactlyOne) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {"1", true}, {"true", false}, {"01", false}, {"", false}, {" 1", false}, {std::nullopt, false}};
  for (const auto& [value, on] : cases) EXPECT_EQ(debug_enabled(value), on) << value.value_or("(unset)");
}

}  // namespace
}  // namespace brimlet::crash_reporting
