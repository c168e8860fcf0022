// The running program's image schemes over IPC (`brimlet load`) and its token command: the token's form, that
// it holds for the run and is new after a restart (the old URLs refused), and the answers that need no network:
// a missing or wrong token 403, no or an empty first `u` 400, schemes and hosts refused before any connection.
// The shipped program has no switch that lets loopback hosts through, so no image is served here.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/app_sandbox.h"

namespace brimlet::testing {
namespace {

nlohmann::json proxy_load(const Sandbox& sandbox, const std::string& url) {
  const auto out = run(sandbox, {"load", url});
  EXPECT_EQ(out.code, 0) << out.err;
  auto parsed = nlohmann::json::parse(out.out, nullptr, false);
  EXPECT_FALSE(parsed.is_discarded()) << out.out;
  return parsed;
}

std::string proxy_token_of(const Sandbox& sandbox) {
  const auto got = call(sandbox, "get_image_proxy_token", nlohmann::json::object());
  EXPECT_EQ(got.code, 0);
  return got.value.is_string() ? got.value.get<std::string>() : std::string();
}

TEST(ImgProxyProgram, TheTokenHoldsForTheRunAndRefusalsComeBeforeAnyNetwork) {
  Sandbox sandbox;
  auto instance = start(sandbox, "first");
  const std::string token = proxy_token_of(sandbox);
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(proxy_token_of(sandbox), token);

  const std::string base = "img-proxy://localhost/?";
  struct Row {
    std::string url;
    int status;
  };
  for (const Row& row : std::vector<Row>{
           {base + "u=https%3A%2F%2Fcdn.example%2Fa.png", 403},
           {base + "t=00000000000000000000000000000000&u=https%3A%2F%2Fcdn.example%2Fa.png", 403},
           {base + "t=" + token, 400},
           {base + "t=" + token + "&u=&u=https%3A%2F%2Fcdn.example%2Fa.png", 400},
           {base + "t=" + token + "&u=ftp%3A%2F%2Fcdn.example%2Fa.png", 403},
           {base + "t=" + token + "&u=file%3A%2F%2F%2Fetc%2Fpasswd", 403},
           {base + "t=" + token + "&u=data%3Aimage%2Fpng%3Bbase64%2CAAAA", 403},
           {base + "t=" + token + "&u=http%3A%2F%2F127.1%2Fa.png", 403},
           {base + "t=" + token + "&u=http%3A%2F%2F%5B%3A%3Affff%3A7f00%3A1%5D%2Fa.png", 403},
           {base + "t=" + token + "&u=http%3A%2F%2F169.254.169.254%2Flatest", 403},
       }) {
    const auto answer = proxy_load(sandbox, row.url);
    EXPECT_EQ(answer.value("status", 0), row.status) << row.url;
    EXPECT_EQ(answer.value("body_bytes", -1), 0) << row.url;
    EXPECT_EQ(answer["headers"], nlohmann::json::parse(R"([["Access-Control-Allow-Origin","*"]])")) << row.url;
  }
  // The photo scheme: no target 400; a host off the allowlist 404, without any request.
  EXPECT_EQ(proxy_load(sandbox, "photo://x/?url=https%3A%2F%2Fa.example%2Fp.png").value("status", 0), 400);
  const auto off_list = proxy_load(sandbox, "photo://x/?u=https%3A%2F%2F127.0.0.1%2Fp.png");
  EXPECT_EQ(off_list.value("status", 0), 404);
  EXPECT_EQ(off_list["headers"], nlohmann::json::parse(R"([["access-control-allow-origin","*"]])"));
  const auto unknown = run(sandbox, {"load", "nosuch://x/"});
  EXPECT_NE(unknown.code, 0);

  instance->stop();
  auto second = start(sandbox, "second");
  const std::string renewed = proxy_token_of(sandbox);
  EXPECT_NE(renewed, token);
  EXPECT_EQ(proxy_load(sandbox, base + "t=" + token + "&u=https%3A%2F%2Fcdn.example%2Fa.png").value("status", 0), 403);
  EXPECT_EQ(proxy_load(sandbox, base + "t=" + renewed + "&u=ftp%3A%2F%2Fx").value("status", 0), 403);
  EXPECT_EQ(proxy_load(sandbox, base + "t=" + renewed).value("status", 0), 400);
}

// The socket is served while the program still starts, before its schemes are registered: a load that comes then
// is answered by its scheme once the start-up is done, as the web view's first images are.
TEST(ImgProxyProgram, ALoadAsTheProgramStartsWaitsForItsSchemes) {
  Sandbox sandbox;
  auto instance = start(sandbox, "early");
  std::vector<std::unique_ptr<Process>> loads;
  for (const char* url : {"photo://x/?url=https%3A%2F%2Fa.example%2Fp.png", "img-proxy://localhost/?u=x"}) {
    loads.push_back(std::make_unique<Process>(sandbox, std::vector<std::string>{"load", url},
                                              "early" + std::to_string(loads.size())));
  }
  for (const int status : {400, 403}) {
    auto& load = loads[status == 400 ? 0 : 1];
    EXPECT_EQ(load->wait(), 0) << load->err();
    EXPECT_EQ(nlohmann::json::parse(load->out(), nullptr, false).value("status", 0), status) << load->out();
  }
}

}  // namespace
}  // namespace brimlet::testing
