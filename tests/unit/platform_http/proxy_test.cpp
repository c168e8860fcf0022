// Whether a request goes through a proxy, from the environment as the transport's library reads it.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "platform/http/proxy.h"

namespace brimlet::platform::http {
namespace {

TEST(ProxyDetection, ReadsTheVariablesTheLibraryReads) {
  struct Row {
    std::map<std::string, std::string> env;
    bool http;
    bool https;
    // Not simply "http or https": with .invalid exempted, both schemes use the proxy for
    // img.example and this is still false.
    bool in_use;
  };
  for (const Row& row : std::vector<Row>{
           {{}, false, false, false},
           {{{"http_proxy", "http://p:3128"}}, true, false, true},
           // The library ignores the upper-case name for http (a CGI request header could set it).
           {{{"HTTP_PROXY", "http://p:3128"}}, false, false, false},
           {{{"HTTPS_PROXY", "http://p:3128"}}, false, true, true},
           {{{"https_proxy", "http://p:3128"}}, false, true, true},
           {{{"ALL_PROXY", "socks5://p:1080"}}, true, true, true},
           {{{"all_proxy", "http://p"}, {"no_proxy", "*"}}, false, false, false},
           {{{"all_proxy", "http://p"}, {"NO_PROXY", "example.com, .invalid"}}, true, true, false},
           {{{"all_proxy", "http://p"}, {"no_proxy", "example.com"}}, true, true, true},
           {{{"https_proxy", ""}}, false, false, false},
       }) {
    const ProxyEnv env = [&row](const char* name) -> std::optional<std::string> {
      auto it = row.env.find(name);
      if (it == row.env.end()) return std::nullopt;
      // A variable set to nothing comes back as an empty string, not as absent; the last row
      // expects it to mean no proxy.
      return it->second;
    };
    EXPECT_EQ(uses_proxy("http", "img.example", env), row.http);
    EXPECT_EQ(uses_proxy("https", "img.example", env), row.https);
    EXPECT_EQ(proxy_in_use(env), row.in_use);
  }
  const ProxyEnv exempt = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "all_proxy") return "http://p";
    if (std::string(name) == "no_proxy") return "example.com";
    return std::nullopt;
  };
  EXPECT_FALSE(uses_proxy("https", "img.example.com", exempt));
  EXPECT_FALSE(uses_proxy("https", "EXAMPLE.com", exempt));
  // The name ends in example.com but not after a dot, so the exemption must not cover it.
  EXPECT_TRUE(uses_proxy("https", "badexample.com", exempt));
}

}  // namespace
}  // namespace brimlet::platform::http
