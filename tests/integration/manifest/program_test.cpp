// The program as the web UI meets it: its identity, the grant check before any handler, the main window built from
// its definition, and the updater asking the feed the test names, with the built-in key refusing a test signature.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/updater/updater.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/minisign_keys.h"

namespace brimlet {
namespace {

namespace fs = std::filesystem;
using testing::Sandbox;

// Starts the built program in a Sandbox of its own for each test, sends it commands through
// testing::call and compares the exit code and the JSON value that come back. The first test walks
// through granted and refused commands. The second prepares a key pair, a signed artifact and a
// feed on a fake server before the program starts, because the program learns the server's address
// and certificate from its environment.
TEST(ManifestProgram, ReportsItselfAndRoutesFrameworkCommandsThroughTheGrants) {
  // A download a killed run left behind goes at the next start.
  const auto staging = platform::updater::staging_path(BRIMLET_PROGRAM_FILE);
  // The unnamed stream closes at the end of this statement, so the leftover is on disk before the
  // instance starts.
  std::ofstream(staging) << "half";
  Sandbox sandbox({.prefix = "brimlet-manifest"});
  auto instance = testing::start(sandbox, "instance");
  EXPECT_FALSE(fs::exists(staging));

  struct Expect {
    const char* command;
    nlohmann::json value;
  };
  // The same arguments go to every command in the table; only the answer to greet shows the name
  // x.
  for (const auto& e : {Expect{"plugin:app|version", "2.0.6"}, Expect{"plugin:app|name", "Brimlet"},
                        Expect{"plugin:app|identifier", "com.brimlet.desktop"},
                        Expect{"plugin:window|title", "Brimlet"},
                        Expect{"plugin:window|inner_size", {{"width", 1280}, {"height", 800}}},
                        Expect{"greet", "Hello, x! Welcome to Brimlet."}}) {
    auto answer = testing::call(sandbox, e.command, {{"name", "x"}});
    EXPECT_EQ(answer.code, 0) << e.command << answer.value.dump();
    EXPECT_EQ(answer.value, e.value) << e.command;
  }
  auto info = testing::call(sandbox, "get_build_info", nlohmann::json::object());
  // A missing version yields the empty default here, so it shows up as a failed comparison and not
  // as an exception.
  EXPECT_EQ(info.value.value("version", ""), "2.0.6");

  // The list mixes several plugins with one made-up name, plugin:nope. Unknown and ungranted
  // commands get the same wording, so the answer does not tell them apart.
  for (const char* refused : {"plugin:dialog|message", "plugin:process|exit", "plugin:deep-link|get_current",
                              "plugin:window-state|save_window_state", "plugin:notifications|show",
                              "plugin:window|create", "plugin:window|set_size", "plugin:webview|create_webview_window",
                              "plugin:nope|x"}) {
    auto answer = testing::call(sandbox, refused, nlohmann::json::object());
    EXPECT_NE(answer.code, 0) << refused;
    EXPECT_EQ(answer.value, nlohmann::json(std::string("command ") + refused + " not allowed")) << answer.value.dump();
  }
  auto unsupported = testing::call(sandbox, "plugin:window|minimize", nlohmann::json::object());
  EXPECT_EQ(unsupported.value, nlohmann::json("command plugin:window|minimize not allowed"));
  // The contrast with minimize shows the order of the checks: minimize stops at the grants, while
  // restart passes them and fails later with the unsupported error.
  auto granted = testing::call(sandbox, "plugin:process|restart", nlohmann::json::object());
  EXPECT_NE(granted.code, 0);
  EXPECT_EQ(granted.value, nlohmann::json("error.platform.unsupported: plugin:process|restart"));
}

TEST(ManifestProgram, ChecksTheFeedTheTestNamesAndRefusesASignatureOfAnotherKey) {
  testing::FakeZeph server;
  // The process id in the name keeps the directories of simultaneous runs apart.
  const fs::path keys = fs::temp_directory_path() / ("brimlet-manifest-keys-" + std::to_string(::getpid()));
  fs::create_directories(keys);
  auto signer = testing::MinisignPair::make(keys, "test");
  const fs::path built = keys / "brimlet";
  // These are the same bytes the server offers under /dl/brimlet, so the signature does fit the
  // artifact and the signing key is the only thing left to refuse.
  std::ofstream(built) << "#!/bin/sh\necho 9.9.9\n";
  nlohmann::json feed = {{"version", "9.9.9"},
                         {"notes", "Fixes"},
                         {"pub_date", "2026-01-05T09:00:00Z"},
                         {"platforms",
                          {{"linux-x86_64",
                            {{"url", server.origin() + "/dl/brimlet"},
                             {"signature", testing::base64_of(signer.sign(built))}}}}}};
  server.script("/desktop/latest/linux/latest.json", {testing::FakeAnswer{.status = 200, .json = feed, .times = 0}});
  server.script("/dl/brimlet", {testing::FakeAnswer{.status = 200, .body = "#!/bin/sh\necho 9.9.9\n", .times = 0}});

  // The feed address keeps its {{target}} placeholder for the program to fill in; the request is
  // expected at /desktop/latest/linux/latest.json. SSL_CERT_FILE makes the fake server's
  // certificate authority known to the program's TLS library.
  Sandbox sandbox({.prefix = "brimlet-manifest-updater",
                   .env = {{"BRIMLET_UPDATE_FEED_URL", server.origin() + "/desktop/latest/{{target}}/latest.json"},
                           {"SSL_CERT_FILE", server.ca_file()}}});
  auto instance = testing::start(sandbox, "instance");
  auto checked = testing::call(sandbox, "plugin:updater|check", nlohmann::json::object());
  ASSERT_EQ(checked.code, 0) << checked.value.dump();
  // The answer renames feed fields: pub_date comes back as date and notes as body.
  EXPECT_EQ(checked.value, (nlohmann::json{{"currentVersion", "2.0.6"}, {"version", "9.9.9"},
                                           {"date", "2026-01-05T09:00:00Z"}, {"body", "Fixes"}}));
  EXPECT_EQ(server.journal_for("/desktop/latest/linux/latest.json").size(), 1u);

  // The built-in key is the maker's: a test signature is refused before the artifact is fetched.
  const auto program_size = fs::file_size(BRIMLET_PROGRAM_FILE);
  // Size and time are noted before the install attempt, so the comparison afterwards shows whether
  // the program file was replaced or rewritten.
  const auto program_time = fs::last_write_time(BRIMLET_PROGRAM_FILE);
  auto downloaded = testing::call(sandbox, "plugin:updater|download_and_install", nlohmann::json::object());
  EXPECT_NE(downloaded.code, 0);
  // A minisign signature carries the id of its key, so a foreign key can be recognised without a
  // single byte of the artifact.
  EXPECT_EQ(downloaded.value, nlohmann::json("error.updater.signature: made with another key (key ids differ)"));
  EXPECT_TRUE(server.journal_for("/dl/brimlet").empty());
  EXPECT_EQ(fs::file_size(BRIMLET_PROGRAM_FILE), program_size);
  EXPECT_EQ(fs::last_write_time(BRIMLET_PROGRAM_FILE), program_time);
  EXPECT_FALSE(fs::exists(platform::updater::staging_path(BRIMLET_PROGRAM_FILE)));
  fs::remove_all(keys);
}

}  // namespace
}  // namespace brimlet
