// Quoted HTML for the compose window: cid: references become data: URLs of raster images only, legacy links come
// back from the rows or from the message's own inline folder, and the inline parts with no bytes anywhere are
// found and downloaded through the attachment cache.
#include <gtest/gtest.h>

#include <fstream>

#include "db/encryption.h"
#include "mail/inline/file_names.h"
#include "mail/reading/inline_quote.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "unit/db/db_test_support.h"

namespace brimlet::mail::reading {
namespace {

using db::encryption::encode_base64;

// Checks how quoted HTML gets its inline images back and which inline parts still have to be
// downloaded. resolve() passes HTML through resolve_inline_cid_urls with a ScriptedLoader in place
// of the real image source, while attachment rows and files under the temporary attachments folder
// feed the two ways back from legacy links. ensure_inline_binaries_cached takes the same loader
// together with a ScriptedCache, whose list of requested ids shows what was downloaded and in
// which order. The byte strings below carry a real signature followed by filler, so they are
// recognisable as a type without being complete pictures.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
const std::string kJpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg-body";
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

InlineImageEntry image(std::string cid, std::string type, const std::string& bytes) {
  return {std::move(cid), "f", std::move(type), encode_base64(bytes, true)};
}
// Encodes with the same function and flag as image(), so an expected URL can be compared with the
// result character for character.
std::string data_url(std::string_view type, const std::string& bytes) {
  return "data:" + std::string(type) + ";base64," + encode_base64(bytes, true);
}

class ScriptedLoader final : public InlineImageLoader {
 public:
  std::optional<std::vector<InlineImageEntry>> images;  // none: the load fails
  int calls = 0;
  asio::awaitable<std::expected<std::vector<InlineImageEntry>, std::string>> load_inline_images(
      db::pool::PoolHandle, std::string) override {
    // Counted before the failure check, so a failed load is counted too.
    ++calls;
    if (!images) co_return std::unexpected(std::string("scripted failure"));
    // Returns a copy, so the scripted list is still there for a second load in the same test.
    co_return *images;
  }
};

class ScriptedCache final : public AttachmentCache {
 public:
  std::vector<std::string> asked;
  std::set<std::string> failing;
  asio::awaitable<std::expected<std::string, error::IpcError>> fetch_and_cache_attachment(
      db::pool::PoolHandle, std::string attachment_id) override {
    // Recorded before the outcome is decided: asked holds the failed ids as well, in the order of
    // the requests.
    asked.push_back(attachment_id);
    if (failing.contains(attachment_id))
      co_return std::unexpected(error::IpcError::network_with_detail("error.mail.attachment_failed", "down"));
    co_return "/cache/" + attachment_id;
  }
};

class InlineQuoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = test::migrated_pool(dir.path());
    test::exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                     "('acc', 'a@example.org', 'A', 'imap', 'c', 'u')");
    for (const char* id : {"m", "victim"})
      test::exec(pool, std::string("INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, "
                                   "updated_at) VALUES ('") + id + "', 'acc', 't', 'synced', 'c', 'u')");
  }
  // (id, content_id, is_inline, content, local_path, part_id) as SQL literals.
  void row(const std::string& values) {
    // Taking SQL literals lets a test tell NULL from an empty text and from an empty blob, which
    // the tests for missing parts depend on.
    test::exec(pool, "INSERT INTO attachments (id, message_id, content_id, is_inline, content, local_path, part_id) "
                     "VALUES " + values);
  }
  std::filesystem::path root() const { return dir.path() / "attachments"; }
  // Builds the layout the disk fallback looks in: attachments, message id, "inline", file name.
  // The stream is a temporary that closes at the end of its statement, so the file is complete
  // when its path is returned.
  std::filesystem::path write_inline(const std::string& message, const std::string& name, const std::string& bytes) {
    auto folder = root() / message / "inline";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return folder / name;
  }
  // With with_folder false the code under test gets no attachment folder, which turns the disk
  // fallback off.
  std::string resolve(const std::string& message, std::string html, bool with_folder = true) {
    std::optional<std::filesystem::path> folder;
    if (with_folder) folder = root();
    return rt::block_on(runtime.executor(), resolve_inline_cid_urls(pool, message, folder, std::move(html), loader));
  }

  test::TempDir dir;
  db::pool::PoolHandle pool;
  rt::Runtime runtime{2};
  // Loader and cache are shared with the code under test, so the test can change the script
  // between calls and read the records afterwards.
  std::shared_ptr<ScriptedLoader> loader = std::make_shared<ScriptedLoader>();
  std::shared_ptr<ScriptedCache> cache = std::make_shared<ScriptedCache>();
};

TEST_F(InlineQuoteTest, CidReferencesBecomeDataUrlsOfRasterImagesOnly) {
  struct Case {
    const char* name;
    std::vector<InlineImageEntry> images;
    std::string html;
    std::string expected;
  };
  // The first case guards against plain text replacement: putting the image for cid:img1 into
  // "cid:img10" would leave a PNG URL with a stray 0 behind it. In the unquoted cases the
  // reference ends at the closing bracket.
  const std::vector<Case> cases = {
      {"img1 and img10 each get their own image",
       {image("img1", "image/png", kPng), image("img10", "image/jpeg", kJpeg)},
       R"(<img src="cid:img1"><img src="cid:img10"><img src="cid:img1">)",
       "<img src=\"" + data_url("image/png", kPng) + "\"><img src=\"" + data_url("image/jpeg", kJpeg) +
           "\"><img src=\"" + data_url("image/png", kPng) + "\">"},
      {"octet-stream whose bytes are a PNG", {image("a", "application/octet-stream", kPng)}, "<img src=cid:a>",
       "<img src=" + data_url("image/png", kPng) + ">"},
      {"octet-stream whose bytes are SVG stays a reference", {image("a", "application/octet-stream", kSvg)},
       "<img src=cid:a>", "<img src=cid:a>"},
      {"declared type spelled differently: the bytes decide", {image("a", "image/PNG", kJpeg)}, "<img src=cid:a>",
       "<img src=" + data_url("image/jpeg", kJpeg) + ">"},
      {"declared type spelled differently with unknown bytes", {image("a", "image/jpg", "plain")},
       "<img src=cid:a>", "<img src=cid:a>"},
      {"an exact raster type is trusted and the stored text kept", {image("a", "image/gif", "not really a gif")},
       "<img src=cid:a>", "<img src=" + data_url("image/gif", "not really a gif") + ">"},
      {"Base64 that does not decode is skipped", {{"a", "f", "image/svg+xml", "%%%"}}, "<img src=cid:a>",
       "<img src=cid:a>"},
      {"an image without content id matches nothing", {image("", "image/png", kPng)}, "<img src=cid:>",
       "<img src=cid:>"},
      {"a reference without an image stays", {image("a", "image/png", kPng)}, "<img src=cid:b>", "<img src=cid:b>"},
  };
  for (const auto& c : cases) {
    loader->images = c.images;
    EXPECT_EQ(resolve("m", c.html), c.expected) << c.name;
  }
}

TEST_F(InlineQuoteTest, NothingToResolveOrNoImagesLeavesTheHtmlAsItWas) {
  // An image that would match is on offer, so the zero calls below come from the HTML having no
  // reference and not from an empty script.
  loader->images = std::vector<InlineImageEntry>{image("a", "image/png", kPng)};
  EXPECT_EQ(resolve("m", "<p>no references</p>"), "<p>no references</p>");
  EXPECT_EQ(loader->calls, 0) << "HTML without references needs no image load";

  loader->images.reset();
  EXPECT_EQ(resolve("m", "<img src=cid:a>"), "<img src=cid:a>");
  // The count is still from the start of the test: the first resolve added nothing, this failed
  // load added one.
  EXPECT_EQ(loader->calls, 1);

  // The default loader fails naming itself, which leaves the references too.
  auto fallback = rt::block_on(runtime.executor(),
                               resolve_inline_cid_urls(pool, "m", root(), "<img src=cid:a>"));
  EXPECT_EQ(fallback, "<img src=cid:a>");
}

TEST_F(InlineQuoteTest, LegacyLinksComeBackFromRowsThenFromTheMessagesOwnFolder) {
  const std::string mapped = "/old/place/1-pic.png";
  // This path lies outside the temporary directory, so the link can come back only through its
  // row. The content id is stored as <pic> while the loader offers "pic", so the angle brackets
  // have to be dropped before the two match.
  row("('r1', 'm', '<pic>', 1, NULL, '" + mapped + "', '2')");
  // There is no row for this file, which leaves the message's inline folder as its one source.
  auto on_disk = write_inline("m", "2-lost.png", kPng);
  auto not_raster = write_inline("m", "3-note.svg", kSvg);
  const std::string html = "<img src=\"" + inline_images::legacy_inline_asset_url(mapped) + "\"><img src=\"" +
                           inline_images::legacy_inline_asset_url(on_disk.string()) + "\"><img src=\"" +
                           inline_images::legacy_inline_asset_url(not_raster.string()) + "\">";
  loader->images = std::vector<InlineImageEntry>{image("pic", "image/png", kPng)};

  // The first link goes from path to row to content id to image, the second from path to file. The
  // SVG is in the right folder too, but its bytes are no raster type, so its link stays as it was.
  EXPECT_EQ(resolve("m", html), "<img src=\"" + data_url("image/png", kPng) + "\"><img src=\"" +
                                    data_url("image/png", kPng) + "\"><img src=\"" +
                                    inline_images::legacy_inline_asset_url(not_raster.string()) + "\">");

  // Without an attachment folder only the rows' links come back.
  loader->images = std::vector<InlineImageEntry>{};
  // The first link turns into cid:pic although the loader has no image for it: mapping a link back
  // to its content id and filling in the image are separate steps.
  EXPECT_EQ(resolve("m", html, false), "<img src=\"cid:pic\"><img src=\"" +
                                           inline_images::legacy_inline_asset_url(on_disk.string()) + "\"><img src=\"" +
                                           inline_images::legacy_inline_asset_url(not_raster.string()) + "\">");
}

TEST_F(InlineQuoteTest, TheDiskFallbackReadsNothingOutsideTheMessagesOwnInlineFolder) {
  // A real PNG signature matters here. If the file were read, it would pass the raster check and
  // appear as a data URL, so unchanged HTML proves that the path was turned down and not the
  // content.
  auto secret = write_inline("victim", "1-secret.png", kPng);
  std::ofstream(dir.path() / "outside.png", std::ios::binary) << kPng;
  struct Case {
    const char* name;
    std::string message_id;
    std::string link_path;
  };
  const std::vector<Case> cases = {
      {"another message's file", "m", secret.string()},
      {"a climb out of the own folder", "m", (root() / "m" / "inline" / ".." / ".." / "victim" / "inline" /
                                              "1-secret.png").string()},
      {"a file outside the attachment folder", "m", (dir.path() / "outside.png").string()},
      {"a message id that climbs to the victim", "../victim", secret.string()},
      {"a message id that is an absolute path", (root() / "victim").string(), secret.string()},
  };
  // The folder has to exist for the climbing case: where ".." is resolved through the file system,
  // a missing folder would make the path fail by itself and the case would prove nothing.
  std::filesystem::create_directories(root() / "m" / "inline");
  // With an empty but successful load, the disk fallback is the one step that could still change
  // the HTML.
  loader->images = std::vector<InlineImageEntry>{};
  for (const auto& c : cases) {
    const std::string html = "<img src=\"" + inline_images::legacy_inline_asset_url(c.link_path) + "\">";
    EXPECT_EQ(resolve(c.message_id, html), html) << c.name;
  }
}

TEST_F(InlineQuoteTest, EnsureDownloadsEachInlinePartTheLoaderCannotSupplyAndGoesOn) {
  // The loader offers "have" for the stored <have>, so this part counts as supplied and is not
  // requested in the first run.
  row("('a-have', 'm', '<have>', 1, NULL, NULL, '2')");
  row("('b-miss', 'm', 'miss', 1, NULL, NULL, '3')");
  // Without a content id the part cannot be matched to an image of the loader, so it is requested.
  row("('c-nocid', 'm', NULL, 1, NULL, NULL, '4')");
  row("('d-file', 'm', NULL, 0, NULL, NULL, '5')");
  // Part 10 shows that part ids are ordered by number: as text, "10" would come before "3" and
  // this row would be requested first.
  row("('e-last', 'm', '<last>', 1, NULL, NULL, '10')");
  loader->images = std::vector<InlineImageEntry>{image("have", "image/png", kPng)};
  cache->failing = {"b-miss"};
  rt::block_on(runtime.executor(), ensure_inline_binaries_cached(pool, "m", loader, cache));
  EXPECT_EQ(cache->asked, (std::vector<std::string>{"b-miss", "c-nocid", "e-last"}))
      << "in part order, a failed part not stopping the rest, ordinary attachments left alone";

  // Without images from the loader every inline part is asked for; an unknown message asks nothing.
  cache->asked.clear();
  loader->images.reset();
  rt::block_on(runtime.executor(), ensure_inline_binaries_cached(pool, "m", loader, cache));
  // The four are a-have, b-miss, c-nocid and e-last. d-file is not inline and stays out even when
  // the loader fails.
  EXPECT_EQ(cache->asked.size(), 4u);
  cache->asked.clear();
  rt::block_on(runtime.executor(), ensure_inline_binaries_cached(pool, "nope", loader, cache));
  EXPECT_TRUE(cache->asked.empty());

  // A store that cannot list the rows downloads nothing.
  test::exec(pool, "DROP TABLE attachments");
  rt::block_on(runtime.executor(), ensure_inline_binaries_cached(pool, "m", loader, cache));
  EXPECT_TRUE(cache->asked.empty());
}

TEST_F(InlineQuoteTest, MissingDraftPartsHaveNeitherBytesInTheRowNorAFile) {
  row("('in-row', 'm', 'a', 1, X'89504E47', NULL, '1')");
  row("('on-disk', 'm', 'b', 1, NULL, '/x/1-b.png', '2')");
  // An empty blob and an empty path count as absent, just like the NULLs in the next row.
  row("('empty-both', 'm', 'c', 1, X'', '', '3')");
  row("('null-both', 'm', 'd', 1, NULL, NULL, '4')");
  // Has no bytes either, but is left out of the result: a missing part is reported with its
  // content id, and this one has none.
  row("('no-cid', 'm', NULL, 1, NULL, NULL, '5')");
  row("('attached', 'm', 'e', 0, NULL, NULL, '6')");
  row("('other', 'victim', 'f', 1, NULL, NULL, '1')");
  auto missing = rt::block_on(runtime.executor(), draft_inline_binaries_missing(pool, "m"));
  // Sorted by id so that the comparison does not depend on the order in which the parts are
  // returned.
  std::sort(missing.begin(), missing.end(), [](auto& a, auto& b) { return a.attachment_id < b.attachment_id; });
  EXPECT_EQ(missing, (std::vector<MissingInlinePart>{{"empty-both", "c"}, {"null-both", "d"}}));

  // The row of the other message still has no bytes, so the empty result also shows that only the
  // asked message is looked at.
  test::exec(pool, "UPDATE attachments SET content = X'01' WHERE message_id = 'm'");
  EXPECT_TRUE(rt::block_on(runtime.executor(), draft_inline_binaries_missing(pool, "m")).empty())
      << "a draft whose inline rows all carry content has no missing parts";

  test::exec(pool, "DROP TABLE attachments");
  // A failed query gives an empty list, so a caller cannot tell it from a draft that has
  // everything.
  EXPECT_TRUE(rt::block_on(runtime.executor(), draft_inline_binaries_missing(pool, "m")).empty());
}

}  // namespace
}  // namespace brimlet::mail::reading
