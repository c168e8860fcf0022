// The "img-proxy" answers for a stand-in service that records what it is asked: the token check over the query's
// pairs (refused before any load), the first `u`, the four headers of an image in their order, the empty answers
// and the status of each outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image_proxy/protocol.h"
#include "rt/runtime.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::image_proxy::protocol {
namespace {

// Each test sets `next` to what the load should give, calls answer(), then reads `asked` to see
// which targets got through. GoogleTest builds a new fixture for every test, so `asked` starts
// empty.
class ImgProxyProtocol : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The runtime belongs to the whole process and another suite may already have installed one,
    // so it is made only when there is none.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  }
  Answer answer(const std::string& uri) {
    return rt::testing::run_on(rt::process_runtime().executor(), build_response_with(uri, resolver));
  }
  std::string token = session_token();
  std::vector<std::string> asked;
  mem::Entry next = mem::Entry::from(ImageFetch{FetchKind::Image, "PNGDATA", "IMAGE/PNG"});
  // The coroutine reaches the fixture through the closure's captured pointer, so the resolver must
  // live until the answer is done; as a member it does. The target is taken by value, so it stays
  // valid in the coroutine's frame.
  Resolver resolver = [this](std::string target) -> asio::awaitable<mem::Entry> {
    asked.push_back(target);
    co_return next;
  };
};

TEST_F(ImgProxyProtocol, TheTokenIsThirtyTwoLowerHexDigitsFixedForTheProcess) {
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The addresses are compared, not the texts: both calls must return the same object, so a token
  // copied earlier stays valid.
  EXPECT_EQ(&session_token(), &session_token());
}

TEST_F(ImgProxyProtocol, TheTokenIsCheckedOverThePairsBeforeAnyLoad) {
  const std::string u = "u=https%3A%2F%2Fcdn.example%2Fa.png";
  struct Row {
    std::string uri;
    int status;
  };
  // In a query a plus decodes to a blank, so this value has 33 characters and must not match.
  const std::string spaced_wrong = token.substr(0, 16) + "+" + token.substr(16);
  // Any matching `t` is enough, even after a wrong one, and host and path do not matter. The name
  // is exact in case and length. A bad token gives 403 even when the address is missing too; 400
  // appears only after the token has passed. Only the first `u` counts, so an empty one is refused
  // although a good one follows.
  for (const Row& row : std::vector<Row>{
           {"img-proxy://x/?t=" + token + "&" + u, 200},
           {"img-proxy://x/?t=wrong&t=" + token + "&" + u, 200},
           {"img-proxy://other/any/path?" + u + "&t=" + token, 200},
           {"img-proxy://x/?t=%3&" + u, 403},
           {"img-proxy://x/?t=" + token.substr(0, 31) + "&" + u, 403},
           {"img-proxy://x/?t=" + token + "0&" + u, 403},
           {"img-proxy://x/?T=" + token + "&" + u, 403},
           {"img-proxy://x/?tt=" + token + "&" + u, 403},
           {"img-proxy://x/?t=" + spaced_wrong + "&" + u, 403},
           {"img-proxy://x/?" + u, 403},
           {"img-proxy://x/", 403},
           {"not a url at all", 403},
           {"img-proxy://x/?t=" + token, 400},
           {"img-proxy://x/?t=" + token + "&u=&" + u, 400},
           {"img-proxy://x/?t=" + token + "&url=https%3A%2F%2Fcdn.example%2Fa.png", 400},
       }) {
    EXPECT_EQ(answer(row.uri).status, row.status) << row.uri;
  }
  // Only the passing requests reached the service, with the decoded `u`.
  EXPECT_EQ(asked, (std::vector<std::string>(3, "https://cdn.example/a.png")));
}

TEST_F(ImgProxyProtocol, AnEscapedTokenIsComparedDecoded) {
  std::string escaped;
  // Writes each character as a percent escape, for example "4" as %34 and "a" as %61. The shift is
  // a valid index because the token is plain ASCII.
  for (char c : token) escaped += "%" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 0xf];
  EXPECT_EQ(answer("img-proxy://x/?t=" + escaped + "&u=x").status, 200);
  // The target is handed on as decoded; whether "x" can be loaded is left to the resolver.
  EXPECT_EQ(asked, std::vector<std::string>{"x"});
}

TEST_F(ImgProxyProtocol, AnImageCarriesExactlyFourHeadersInOrderAndErrorsOnlyTheOrigin) {
  const auto image = answer("img-proxy://x/?t=" + token + "&u=https%3A%2F%2Fcdn.example%2Fa.png");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.body, "PNGDATA");
  // Comparing whole vectors checks the order and the absence of further headers too. The stored
  // type is sent in its own spelling, upper case included.
  EXPECT_EQ(image.headers, (std::vector<std::pair<std::string, std::string>>{
                               {"Content-Type", "IMAGE/PNG"},
                               {"Access-Control-Allow-Origin", "*"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Content-Security-Policy", "default-src 'none'; sandbox"}}));
  struct Row {
    FetchKind kind;
    int status;
  };
  for (const Row& row : {Row{FetchKind::NotImage, 404}, Row{FetchKind::Upstream, 502}, Row{FetchKind::Blocked, 403}}) {
    // These entries carry no image, only a null pointer, so the answer has to be made from the
    // kind alone.
    next = mem::Entry{row.kind, nullptr, {}};
    const auto got = answer("img-proxy://x/?t=" + token + "&u=a");
    EXPECT_EQ(got.status, row.status);
    EXPECT_TRUE(got.body.empty());
    EXPECT_EQ(got.headers, (std::vector<std::pair<std::string, std::string>>{{"Access-Control-Allow-Origin", "*"}}));
  }
  // A stored type that is no header value is answered 404, never sent.
  next = mem::Entry::from(ImageFetch{FetchKind::Image, "x", "image/png\r\nSet-Cookie: a=b"});
  // CR LF ends a header line, so this stored type would otherwise add a Set-Cookie header to the
  // answer.
  EXPECT_EQ(answer("img-proxy://x/?t=" + token + "&u=a").status, 404);
}

}  // namespace
}  // namespace brimlet::image_proxy::protocol
