// The size cap of one message's attachments and inline images, and one related part per Content-ID.
#include <gtest/gtest.h>

#include "fake_files.h"
#include "mail/compose/limits.h"

namespace brimlet::mail::compose {
namespace {

using testing::FakeFiles;

// Checks two functions: one adds up the sizes of attachments and inline images against a limit,
// the other drops inline images whose Content-ID came earlier in the list. The size tests give
// FakeFiles reported sizes without contents, so totals of 25 MB or near the top of 64 bits cost no
// memory. Entries for both groups come from image, which fixes the file name and leaves id, type
// and base64 text to vary.
InlineImageEntry image(std::string cid, std::string mime, std::string base64) {
  return InlineImageEntry{std::move(cid), "f.png", std::move(mime), std::move(base64)};
}

TEST(AttachmentLimit, ExactlyTheLimitPassesOneByteMoreFailsAndUnreadableStopsFirst) {
  FakeFiles files;
  files.measured = {{"/a", 20'000'000}, {"/b", 6'214'400}, {"/b+1", 6'214'401}};
  std::vector<AttachmentEntry> at_limit{{"a", "/a", {}}, {"b", "/b", {}}};
  // 20,000,000 + 6,214,400 is exactly 26,214,400, and a total equal to the limit is returned as
  // success.
  EXPECT_EQ(ensure_attachment_total_within_limit(at_limit, {}, files), 26'214'400u);

  std::vector<AttachmentEntry> over{{"a", "/a", {}}, {"b", "/b+1", {}}};
  auto r = ensure_attachment_total_within_limit(over, {}, files);
  ASSERT_FALSE(r);
  auto e = to_ipc_error(r.error());
  EXPECT_EQ(e.code, error::ErrorCode::validation);
  EXPECT_EQ(e.message, "error.mail.attachment_total_exceeded");
  // One byte over is lost in rounding, so both texts are the same.
  EXPECT_EQ(e.params, (error::IpcError::Params{{"limit", "25.0 MB"}, {"total", "25.0 MB"}}));

  // A missing file ends the check even when the total would pass.
  std::vector<AttachmentEntry> missing{{"gone.txt", "/gone", {}}, {"a", "/a", {}}};
  r = ensure_attachment_total_within_limit(missing, {}, files);
  ASSERT_FALSE(r);
  e = to_ipc_error(r.error());
  EXPECT_EQ(e.message, "error.mail.attachment_unreadable");
  EXPECT_EQ(e.params, (error::IpcError::Params{{"filename", "gone.txt"}}));
  EXPECT_EQ(e.detail, "No such file or directory (os error 2)");
}

TEST(AttachmentLimit, InlineImagesCountFromTheirTextAndTheSumSaturates) {
  FakeFiles files;
  EXPECT_EQ(ensure_attachment_total_within_limit({}, {image("a", "image/png", " AAAAAAAA \n")}, files), 6u);
  // Sizes are worked out without decoding: white space at the ends is cut, then whole groups of
  // four count three bytes each. Ten characters give 10 / 4 = 2 groups, so 6 bytes, though a
  // strict decoder would refuse that length.
  EXPECT_EQ(ensure_attachment_total_within_limit({}, {image("a", "image/png", "AAAAAAAAAA")}, files), 6u);
  files.measured = {{"/huge", UINT64_MAX - 1}};
  auto r = ensure_attachment_total_within_limit({{"h", "/huge", {}}, {"h", "/huge", {}}}, {}, files);
  ASSERT_FALSE(r);
  // A plain sum would wrap round to UINT64_MAX - 3. Stopping at the first file over the limit
  // would give UINT64_MAX - 1, so the value also shows that adding went on.
  EXPECT_EQ(std::get<AttachmentSizeError::TotalExceeded>(r.error().value).total, UINT64_MAX);
}

TEST(AttachmentLimit, FormatBytes) {
  std::pair<std::uint64_t, const char*> cases[] = {{0, "0 B"},          {1023, "1023 B"},        {1024, "1.0 KB"},
                                                   {1536, "1.5 KB"},    {1'048'576, "1.0 MB"},   {26'214'400, "25.0 MB"},
                                                   {1ull << 40, "1.0 TB"}, {1ull << 50, "1024.0 TB"}};
  // Plain bytes have no decimals, larger units have one. TB is the last unit, so 2^50 stays at
  // 1024.0 TB.
  for (auto [n, text] : cases) EXPECT_EQ(format_bytes(n), text) << n;
}

TEST(InlineImageDedup, NothingRepeatedIsPassedThroughWithoutACopy) {
  ComposeRequest r;
  r.inline_images = {image("a", "image/png", "AAAA"), image("b", "image/png", "AAAA")};
  ComposeRequest copy;
  // Comparing addresses proves that the request itself came back and the spare object was not
  // used.
  EXPECT_EQ(&with_deduped_inline_images(r, copy), &r);
  r.inline_images.reset();
  EXPECT_EQ(&with_deduped_inline_images(r, copy), &r);
}

TEST(InlineImageDedup, FirstOfEachIdWinsInOrder) {
  ComposeRequest r;
  r.inline_images = {image("a", "image/png", "AAAA"), image("b", "image/gif", "BBBB"),
                     image("a", "image/png", "AAAA  "),  // same image, trailing white space
                     image("a", "image/png", "CCCC"), image("a", "image/jpeg", "AAAA"), image("b", "image/gif", "DDDD")};
  // Content plays no part in the choice: a later "a" goes even when its type or data differs,
  // leaving the entries at positions 0 and 1.
  auto out = with_deduped_inline_images(r);
  ASSERT_TRUE(out.inline_images);
  ASSERT_EQ(out.inline_images->size(), 2u);
  EXPECT_EQ(out.inline_images->at(0), r.inline_images->at(0));
  EXPECT_EQ(out.inline_images->at(1), r.inline_images->at(1));
  EXPECT_EQ(r.inline_images->size(), 6u);  // the original is left alone
}

}  // namespace
}  // namespace brimlet::mail::compose
