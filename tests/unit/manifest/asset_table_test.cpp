// The packed web UI as windows meet it: which entry answers which path, the exact bytes of files that grow under
// brotli, a broken stream giving nothing, and the policy header of each kind of file.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

#include "fixture_assets.h"
#include "manifest/security_policy.h"
#include "platform/assets/asset_handler.h"

namespace brimlet {
namespace {

using manifest::AssetProvider;

// Requests go through serve() with a provider over the packed fixture, and the answers are
// compared with the same files read straight from disk, which checks lookup, decompression and
// policy building together. The helpers hash scripts and cut policy headers apart on their own, so
// an expected value does not come from the code being tested. Each test gets a new provider and
// policy from the fixture class. The damage test works on changed copies of the table, leaving the
// packed data as it was. The last test needs no table, since it judges URLs by their text.
std::string fixture_file(const std::string& relative) {
  // The path is appended as it stands, so callers begin it with a slash. A file that does not open
  // gives an empty string rather than an error.
  std::ifstream in(std::string(BRIMLET_WEBUI_FIXTURE) + relative, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// As `openssl dgst -sha256 -binary | base64` gives it, in a policy's quotes.
std::string hash_source(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  // A SHA-256 digest of 32 bytes becomes 44 base64 characters, and EVP_EncodeBlock adds a
  // terminating zero, so 45 of the 64 bytes are used. The zero is what lets the buffer be read as
  // a C string below.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

// The text between the n-th inline "<script>" and its end tag.
std::string inline_script(const std::string& html, int n) {
  std::size_t at = 0;
  // Counting starts at zero, so n = 1 searches twice, each time from just past the previous tag; 8
  // is the length of "<script>". Tags with attributes, such as a src, do not match and are not
  // counted. The page must hold at least n + 1 plain tags.
  for (int i = 0; i <= n; ++i) at = html.find("<script>", at) + 8;
  return html.substr(at, html.find("</script>", at) - at);
}

// Splits one directive into its sources: "script-src 'self' https:" gives two strings. A directive
// that is absent and one without sources both give an empty list.
std::vector<std::string> sources_of(const std::string& header, const std::string& directive) {
  std::vector<std::string> sources;
  // The added space keeps "script-src" from matching a longer name such as "script-src-elem".
  auto start = header.find(directive + " ");
  if (start == std::string::npos) return sources;
  auto end = header.find(';', start);
  // The last directive of a header has no semicolon after it, so the cut then runs to the end of
  // the text.
  std::istringstream words(header.substr(start, end == std::string::npos ? std::string::npos : end - start));
  std::string word;
  // The first word is the directive's own name and is dropped before the sources are collected.
  words >> word;
  while (words >> word) sources.push_back(word);
  return sources;
}

// Keeps the directive's name, order and spacing, so a comparison with it fails on changes that the
// split list of sources_of would hide.
std::string directive_text(const std::string& header, const std::string& directive) {
  auto start = header.find(directive + " ");
  if (start == std::string::npos) return {};
  auto end = header.find(';', start);
  return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

class FixtureAssets : public ::testing::Test {
 protected:
  AssetProvider provider{manifest::fixture_webui_assets()};
  std::string policy = manifest::production_policy("zeph.example");

  // A refusal becomes a visible marker, so a table of cases can compare plain strings and a
  // failure prints readably without reading an empty result.
  std::string entry_for(const std::string& url) {
    auto served = platform::assets::serve(provider, policy, url);
    return served ? served->entry : std::string("<nothing>");
  }
};

TEST_F(FixtureAssets, PathsFallBackToTheirEntryDocument) {
  struct Case {
    const char* url;
    const char* entry;
  };
  // The cases fix the lookup rules: query and fragment are dropped, a missing leading slash is
  // accepted, and a path may stand for its ".html" file or for the index.html of its directory.
  // Whatever matches nothing gets the main page, even a missing .json file or bytes that are not
  // valid UTF-8.
  const Case cases[] = {
      {"index.html", "/index.html"},
      {"/settings-window", "/index.html"},
      {"/compose?mode=new&to=a%40b", "/index.html"},
      {"/viewer", "/viewer/index.html"},
      {"/viewer/", "/viewer/index.html"},
      {"/viewer/index.html?hash=1&theme=dark", "/viewer/index.html"},
      {"oauth-loading.html?lo=ja&mode=messenger", "/oauth-loading.html"},
      {"/oauth-loading", "/oauth-loading.html"},
      {"/Index.html", "/index.html"},  // letter case matters: no entry, so the fallback
      {"/VIEWER/index.html", "/index.html"},
      {"/viewer/static/js/index.3f9a1c2e.js#frag", "/viewer/static/js/index.3f9a1c2e.js"},
      {"/%76iewer/index.html", "/viewer/index.html"},  // percent-decoded before the lookup
      {"/locales/en-US/translation.json?v=3", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/%ff%fe", "/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_for(c.url), c.entry) << c.url;
}

TEST_F(FixtureAssets, FilesComeOutByteForByteEvenWhenTheirStreamIsLonger) {
  const std::string png = fixture_file("/viewer/resources/images/icon-32.png");
  auto stored = provider.list();
  auto it = std::find_if(stored.begin(), stored.end(),
                         [](const auto& s) { return s.key == "/viewer/resources/images/icon-32.png"; });
  ASSERT_NE(it, stored.end());
  // Guards the fixture itself: if the image ever became smaller when packed, the test would still
  // pass below but no longer cover a stream longer than its file.
  EXPECT_GT(it->stream.size(), png.size()) << "the fixture must be a file that brotli cannot shrink";

  auto served = platform::assets::serve(provider, policy, "/viewer/resources/images/icon-32.png");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, png);
  EXPECT_EQ(served->content_type, "image/png");
  EXPECT_FALSE(served->policy) << "images carry no policy header";

  auto font = platform::assets::serve(provider, policy, "/viewer/static/woff2/PretendardGOV-Regular.4c1d2e3f.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->body, fixture_file("/viewer/static/woff2/PretendardGOV-Regular.4c1d2e3f.woff2"));
  EXPECT_EQ(font->content_type, "font/woff2");
  EXPECT_FALSE(font->policy);
}

TEST_F(FixtureAssets, AStreamThatIsCutOrDamagedGivesNothing) {
  manifest::AssetTable table = manifest::fixture_webui_assets();
  // The blob is copied so that the damage done further down stays out of the packed data that
  // other tests read.
  std::vector<unsigned char> copy(table.blob, table.blob + table.blob_size);
  const manifest::AssetSlot* index = table.find("/index.html");
  ASSERT_NE(index, nullptr);
  // Shows that the entry is readable before any damage, so the refusals below can be put down to
  // the changes made here.
  ASSERT_TRUE(AssetProvider(table).look_up("/index.html"));

  // The stream of the entry document loses its last bytes: the file is not what comes out, so nothing does.
  std::vector<manifest::AssetSlot> slots(table.slots.begin(), table.slots.end());
  // Static storage lets the lambda below use the vector without capturing it. The contents are
  // assigned in a separate statement, so a repeated run of the test starts from fresh slots and
  // does not shorten the same stream twice.
  static std::vector<manifest::AssetSlot> cut_slots;
  cut_slots = slots;
  for (auto& slot : cut_slots)
    if (std::string_view(slot.key) == "/index.html") slot.stored -= 3;
  manifest::AssetTable cut = table;
  cut.find = [](std::string_view key) -> const manifest::AssetSlot* {
    for (const auto& slot : cut_slots)
      if (key == slot.key) return &slot;
    return nullptr;
  };
  EXPECT_FALSE(AssetProvider(cut).look_up("/index.html"));

  // A stream that is not brotli at all.
  std::fill(copy.begin() + index->offset, copy.begin() + index->offset + index->stored, 0);
  // Only the blob pointer differs from the real table. The zeros cover exactly the stored range of
  // /index.html, which is why another entry must still decode from the same copy.
  manifest::AssetTable damaged = table;
  damaged.blob = copy.data();
  EXPECT_FALSE(AssetProvider(damaged).look_up("/index.html"));
  EXPECT_TRUE(AssetProvider(damaged).look_up("/oauth-loading.html")) << "the other entries stay readable";
}

TEST_F(FixtureAssets, HtmlPagesCarryThePolicyWithTheirScriptHashes) {
  const std::string index = fixture_file("/index.html");
  // The hashes are taken from the files on disk, so they also prove that the policy describes the
  // unpacked bytes and not the packed stream.
  const std::string global[] = {hash_source(fixture_file("/assets/index-Qx7bT2aL.js")),
                                hash_source(fixture_file("/oauth-loading.js")),
                                hash_source(fixture_file("/viewer/static/js/index.3f9a1c2e.js"))};
  const std::string own[] = {hash_source(inline_script(index, 0)), hash_source(inline_script(index, 1))};

  for (const char* url : {"/settings-window", "index.html"}) {
    auto served = platform::assets::serve(provider, policy, url);
    ASSERT_TRUE(served && served->policy) << url;
    EXPECT_EQ(served->body, index);
    EXPECT_EQ(directive_text(*served->policy, "style-src"), "style-src 'self' 'unsafe-inline'");
    auto script = sources_of(*served->policy, "script-src");
    // Six sources are 'self', three script files and two inline scripts. The check has to stop the
    // test on failure, because the lines below index up to script[5].
    ASSERT_EQ(script.size(), 6u) << *served->policy;
    EXPECT_EQ(script[0], "'self'");
    EXPECT_EQ(std::count(script.begin(), script.end(), "'self'"), 1);
    std::vector<std::string> globals(script.begin() + 1, script.begin() + 4);
    // Both sides are sorted because the order of the global hashes is left open; the inline hashes
    // after them are compared by position.
    std::sort(globals.begin(), globals.end());
    std::vector<std::string> expected(std::begin(global), std::end(global));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(globals, expected) << "one hash for every script file, in any order";
    EXPECT_EQ(script[4], own[0]) << "then the page's inline scripts in document order";
    EXPECT_EQ(script[5], own[1]);
    EXPECT_EQ(directive_text(*served->policy, "object-src"), "object-src 'none'");
  }

  // These pages bring no inline script hashes of their own, so 'self' and the three global hashes
  // make four sources.
  for (const char* url : {"oauth-loading.html?lo=ko", "/viewer/"}) {
    auto served = platform::assets::serve(provider, policy, url);
    ASSERT_TRUE(served && served->policy) << url;
    EXPECT_EQ(sources_of(*served->policy, "script-src").size(), 4u) << "'self' and the global hashes only";
    EXPECT_EQ(directive_text(*served->policy, "style-src"), "style-src 'self' 'unsafe-inline'");
  }

  auto script = platform::assets::serve(provider, policy, "/oauth-loading.js");
  ASSERT_TRUE(script);
  EXPECT_FALSE(script->policy);
  // The first 15 characters are exactly "text/javascript", which leaves room for a charset
  // parameter after it.
  EXPECT_EQ(script->content_type.substr(0, 15), "text/javascript");
}

TEST(ApplicationContent, OnlyTheTablesOwnPagesAreTheApplicationsContent) {
  struct Case {
    const char* url;
    bool own;
  };
  // A colon inside a query does not make a URL foreign, as "/compose?to=x:y" shows. The host has
  // to match as a whole: "localhost.evil.example" begins with the right name and is still refused.
  // The data: and javascript: schemes count as foreign too.
  const Case cases[] = {
      {"", true},
      {"index.html", true},
      {"/compose?to=x:y", true},
      {"oauth-loading.html?lo=ja", true},
      {"brimlet://localhost/index.html", true},
      {"https://app.zeph.example/", false},
      {"http://127.0.0.1:4000/callback", false},
      {"https://evil.example/index.html", false},
      {"brimlet://localhost.evil.example/", false},
      {"data:text/html,<script>x</script>", false},
      {"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::assets::is_application_content(c.url), c.own) << c.url;
}

}  // namespace
}  // namespace brimlet
