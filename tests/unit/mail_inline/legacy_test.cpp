// Bodies saved with links of the retired inline scheme get cid: references back, or data: URLs from disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../mail/mail_fixture.h"
#include "mail/inline/file_names.h"
#include "mail/inline/legacy.h"

namespace brimlet::mail::inline_images {
namespace {

namespace fs = std::filesystem;

TEST(RestoreLegacyInlineCids, ReplacesEveryOccurrenceAndCountsThePairOnce) {
  const std::string link = legacy_inline_asset_url("/d/a b.png");
  // The same link appears twice, and a third link has a path that no pair lists.
  const std::string html = "<img src=\"" + link + "\"><img src=\"" + link + "\"><img src=\"" +
                           legacy_inline_asset_url("/d/other.png") + "\">";
  // The blanks and brackets around the id are removed before it goes into the cid: reference. A
  // pair without a link in the HTML adds nothing to the count.
  auto out = restore_legacy_inline_cids(html, {{" <logo> ", "/d/a b.png"}, {"unused", "/d/none.png"}});
  EXPECT_EQ(out.replaced, 1u);
  EXPECT_EQ(out.html, "<img src=\"cid:logo\"><img src=\"cid:logo\"><img src=\"" +
                          legacy_inline_asset_url("/d/other.png") + "\">");
}

// Holds tests that need real files or rows; the pure text replacement above runs without a store.
class LegacyFromDisk : public test::MailStoreTest {
 protected:
  void write(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
};

TEST_F(LegacyFromDisk, RasterFilesBecomeDataUrlsAndOthersStay) {
  // Here root is the attachments folder itself, not the data folder above it.
  const fs::path root = dir.path() / "attachments";
  const fs::path png = root / "m1" / "inline" / "0-x_a.png";
  const fs::path txt = root / "m1" / "inline" / "1-x_b.txt";
  // The eight signature bytes alone are enough for the file to count as PNG; "iVBORw0KGgo=" below
  // is their base64 form.
  write(png, std::string("\x89PNG\r\n\x1A\n", 8));
  write(txt, "plain text");
  // This file is never written. Its link stays in the HTML as it was, just like the one to the
  // text file.
  const std::string missing = legacy_inline_asset_url((root / "m1" / "inline" / "gone.png").string());
  const std::string html = "<img src=\"" + legacy_inline_asset_url(png.string()) + "\"><img src=\"" +
                           legacy_inline_asset_url(txt.string()) + "\"><img src=\"" + missing + "\">";
  auto out = test::run(restore_legacy_inline_from_disk(root, "m1", html));
  EXPECT_EQ(out.replaced, 1u);
  EXPECT_EQ(out.html, "<img src=\"data:image/png;base64,iVBORw0KGgo=\"><img src=\"" +
                          legacy_inline_asset_url(txt.string()) + "\"><img src=\"" + missing + "\">");

  // A malformed id never reaches a path, and a message without a folder is left as it is.
  EXPECT_EQ(test::run(restore_legacy_inline_from_disk(root, "../m1", html)).html, html);
  EXPECT_EQ(test::run(restore_legacy_inline_from_disk(root, "m2", html)).replaced, 0u);
}

TEST_F(LegacyFromDisk, CidPathsListOnlyLinkedInlineRows) {
  test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('m', 'acc', 't', "
                   "'c', 'u')");
  // Row 'a' alone meets all conditions: 'b' is not inline, 'c' has no content id and 'd' has no
  // path.
  test::exec(pool, "INSERT INTO attachments (id, message_id, content_id, is_inline, local_path) VALUES "
                   "('a', 'm', 'one', 1, '/p/1'), ('b', 'm', 'two', 0, '/p/2'), ('c', 'm', NULL, 1, '/p/3'), "
                   "('d', 'm', 'four', 1, NULL)");
  auto pairs = test::run(load_inline_cid_paths(pool, "m"));
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0], (CidPath{"one", "/p/1"}));
}

}  // namespace
}  // namespace brimlet::mail::inline_images
