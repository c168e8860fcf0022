// The policies as texts: the release one directive by directive, the development one with its two differences,
// and the header rule that adds script hashes but leaves style-src exactly as written.
#include <gtest/gtest.h>

#include "manifest/security_policy.h"

namespace brimlet {
namespace {

TEST(SecurityPolicy, TheReleasePolicyIsExactlyItsTenDirectives) {
  EXPECT_EQ(manifest::production_policy("zeph.example"),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: blob: cid: photo: img-proxy: https: http: asset: http://asset.localhost "
            "http://photo.localhost http://img-proxy.localhost; font-src 'self' data:; "
            "connect-src 'self' data: blob: ipc: http://ipc.localhost photo: http://photo.localhost; "
            "frame-src 'self' https://*.zeph.example; object-src 'none'; base-uri 'self'; form-action 'self'");
  const std::string development = manifest::development_policy("zeph.example");
  EXPECT_NE(development.find("script-src 'self' 'unsafe-inline' 'unsafe-eval'; "), std::string::npos);
  EXPECT_NE(development.find("http://photo.localhost ws://localhost:1420 ws://localhost:1421 http://localhost:1420; "),
            std::string::npos);
  EXPECT_EQ(manifest::active_policy().find("unsafe-eval"), std::string::npos) << "a release build never allows eval";
}

TEST(SecurityPolicy, HashesJoinScriptSrcOnlyAndSelfStaysOnce) {
  const std::string_view hashes[] = {"'sha256-AAAA'", "'sha256-BBBB'"};
  const std::string header = manifest::page_policy_header(manifest::production_policy("zeph.example"), hashes);
  EXPECT_NE(header.find("script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; "), std::string::npos) << header;
  EXPECT_NE(header.find("style-src 'self' 'unsafe-inline'; "), std::string::npos);
  EXPECT_EQ(header.find("sha256", header.find("style-src")), header.npos) << "nothing after script-src is hashed";

  // A policy without script-src gets one, with 'self' first; one with it elsewhere in the list keeps one 'self'.
  EXPECT_EQ(manifest::page_policy_header("default-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'");
  EXPECT_EQ(manifest::page_policy_header("script-src https: 'self';  img-src *", hashes),
            "script-src https: 'self' 'sha256-AAAA' 'sha256-BBBB'; img-src *");
  EXPECT_EQ(manifest::page_policy_header("style-src 'self' 'unsafe-inline'", {}), "style-src 'self' 'unsafe-inline'");
}

}  // namespace
}  // namespace brimlet
