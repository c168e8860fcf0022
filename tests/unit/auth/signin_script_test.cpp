// The sign-in window's injected script, run by Node in a bare page of its own (no browser): once as the top
// frame of the landing page and once as a frame inside it. A frame must get no bridge hooks, a message from
// another origin must hand nothing over, and everything the script sends goes to the listener under the flow's
// secret.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>

#include "commands/auth/signin_script.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::auth {
namespace {

using Json = nlohmann::json;

// Runs the script at argv[2] in a page at argv[3] (origin and path), as the top frame or not (argv[4]), then plays
// the events argv[5] lists; prints what the page did.
constexpr const char* kHarness = R"JS(
const vm = require('vm');
const fs = require('fs');
const [script, pageUrl, asTop, events] = [fs.readFileSync(process.argv[2], 'utf8'), new URL(process.argv[3]),
                                          process.argv[4] === 'top', JSON.parse(process.argv[5])];
const navigations = [], beacons = [], listeners = {};
const page = {
  console: { log() {} }, setTimeout: () => 0, clearTimeout() {}, performance: { getEntriesByType: () => [] },
  Image: function () { Object.defineProperty(this, 'src', { set(v) { beacons.push(v); } }); },
  document: { addEventListener() {}, body: null, head: null, title: '' },
  addEventListener(type, fn) { (listeners[type] = listeners[type] || []).push(fn); },
};
page.window = page;
page.self = page;
page.top = asTop ? page : {};
page.location = new Proxy({ origin: pageUrl.origin, pathname: pageUrl.pathname, hostname: pageUrl.hostname,
                            href: pageUrl.href }, {
  set(target, key, value) { if (key === 'href') navigations.push(value); target[key] = value; return true; },
});
vm.createContext(page);
vm.runInContext(script, page);
const hooks = {
  message: !!listeners.message,
  webkit: !!(page.webkit && page.webkit.messageHandlers && page.webkit.messageHandlers.vaviHandler),
  nfalhandler: typeof page.nfalhandler === 'function',
};
for (const e of events) {
  if (e.kind === 'message') for (const fn of listeners.message || []) fn({ origin: e.origin, data: e.data });
  if (e.kind === 'bridge' && hooks.webkit) page.webkit.messageHandlers.vaviHandler.postMessage(e.data);
}
process.stdout.write(JSON.stringify({ hooks, navigations, beacons }));
)JS";

class InjectedScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed (scripts/setup.sh)";
    std::ofstream(dir.path() / "harness.js") << kHarness;
    std::ofstream(dir.path() / "script.js") << injected_signin_script(4242, kSecret);
  }

  Json run_page(const std::string& url, bool top, const Json& events) {
    std::ofstream(dir.path() / "events.json") << events.dump();
    const std::string command = "node " + (dir.path() / "harness.js").string() + " " + (dir.path() / "script.js").string() +
                                " '" + url + "' " + (top ? "top" : "frame") + " \"$(cat " +
                                (dir.path() / "events.json").string() + ")\"";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      EXPECT_EQ(::pclose(pipe), 0) << out;
    }
    auto parsed = Json::parse(out, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << out;
    return parsed;
  }

  static constexpr const char* kSecret = "0123456789abcdef0123456789abcdef";
  const std::string base = std::string("http://127.0.0.1:4242/") + kSecret + "/";
  test::TempDir dir;
};

TEST_F(InjectedScript, TopFrameHandsOverOnlySameOriginMessagesAndFramesGetNoHooks) {
  const std::string token = R"({"result":"success","params":{"pAccessToken":"T1"}})";
  const Json events = Json::array({
      {{"kind", "message"}, {"origin", "https://evil.example"}, {"data", token}},
      {{"kind", "message"}, {"origin", "https://landing.example"}, {"data", "not json"}},
      {{"kind", "message"}, {"origin", "https://landing.example"}, {"data", R"({"result":"no token"})"}},
      {{"kind", "message"}, {"origin", "https://landing.example"}, {"data", token}},
  });
  auto top = run_page("https://landing.example/v1/auth/authorized/done", true, events);
  EXPECT_EQ(top["hooks"], (Json{{"message", true}, {"webkit", true}, {"nfalhandler", true}}));
  ASSERT_EQ(top["navigations"].size(), 1u) << top.dump();
  EXPECT_EQ(top["navigations"][0], base + "oauth-token?token=%7B%22result%22%3A%22success%22%2C%22params%22%3A%7B%22pAccessToken%22%3A%22T1%22%7D%7D");

  // A frame inside the page (another site's, say) gets none of the hooks, so neither its messages nor its calls
  // reach the listener.
  auto frame = run_page("https://landing.example/embedded", false,
                        Json::array({{{"kind", "message"}, {"origin", "https://landing.example"}, {"data", token}},
                                     {{"kind", "bridge"}, {"data", token}}}));
  EXPECT_EQ(frame["hooks"], (Json{{"message", false}, {"webkit", false}, {"nfalhandler", false}}));
  EXPECT_TRUE(frame["navigations"].empty()) << frame.dump();

  // Whatever the script sends, it sends to the listener under the secret.
  for (const auto* run : {&top, &frame})
    for (const auto& address : (*run)["beacons"]) EXPECT_TRUE(address.get<std::string>().starts_with(base + "oauth-debug?")) << address;
  EXPECT_FALSE(frame["beacons"].empty());
}

}  // namespace
}  // namespace brimlet::commands::auth
