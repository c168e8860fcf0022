/*
 * Turns inline image references in a message's HTML into data URLs and looks after the image bytes
 * they need. `resolve_inline_cid_urls` works in two passes: legacy links are first turned back
 * into "cid:" references, then those references are replaced with the loaded images. The order
 * matters, because the second pass picks up what the first restored. The other two functions deal
 * with the parts themselves, one fetching inline parts the loader did not supply, the other
 * listing those without stored bytes. Failures do not reach the caller as errors: it gets the HTML
 * as far as it was converted, or an empty list.
 */
#include "mail/reading/inline_quote.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "db/encryption.h"
#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "mail/inline/legacy.h"
#include "mail/storage/attachment_list.h"

namespace brimlet::mail::reading {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
namespace inl = mail::inline_images;

constexpr std::array<std::string_view, 5> kRasterTypes = {"image/png", "image/gif", "image/bmp", "image/jpeg",
                                                          "image/webp"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The search resumes behind the inserted text, so a replacement that contains the pattern is not
// replaced again. `from` must not be empty, since an empty pattern matches at every position and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The declared type when it is one of the raster types exactly; otherwise what the bytes are, if they decode.
std::optional<std::string> data_url_type(const InlineImageEntry& image) {
  // A listed type is taken at its word without decoding the bytes. The comparison is exact, so
  // "image/jpg" or "image/PNG" falls through to sniffing.
  for (auto type : kRasterTypes)
    if (image.mime_type == type) return std::string(type);
  // Base64 that fails strict decoding excludes the image without a log line; bytes of an
  // unrecognised type are logged.
  auto bytes = db::encryption::decode_base64_strict(image.base64);
  if (!bytes) return std::nullopt;
  auto sniffed = inl::sniff_image_mime(*bytes);
  if (!sniffed) {
    logging::warn(kTarget, "[INLINE-QUOTE] 변환 제외(raster 아님) cid={}", image.content_id);
    return std::nullopt;
  }
  return std::string(*sniffed);
}

// Tries the stored content id and path pairs first, then the attachment folder for links that no
// pair explained. What the folder yields is already a data URL, so it needs no "cid:" pass
// afterwards.
asio::awaitable<std::string> restore_legacy_links(db::pool::PoolHandle pool, const std::string& message_id,
                                                  const std::optional<std::filesystem::path>& attachments_folder,
                                                  std::string html) {
  auto pairs = co_await inl::load_inline_cid_paths(pool, message_id);
  auto restored = inl::restore_legacy_inline_cids(std::move(html), pairs);
  html = std::move(restored.html);
  logging::debug(kTarget, "[INLINE-QUOTE] msg={} legacy URL {}건 역치환(in-memory)", message_id, restored.replaced);
  // Reads the disk only if a folder is known and a legacy link is still left after the first
  // attempt.
  if (attachments_folder && contains(html, inl::kLegacyInlinePrefix)) {
    auto from_disk = co_await inl::restore_legacy_inline_from_disk(*attachments_folder, message_id, html);
    if (from_disk.replaced > 0) {
      html = std::move(from_disk.html);
      logging::debug(kTarget, "[INLINE-QUOTE] msg={} 디스크 fallback {}건 data URL 복구(행 유실)", message_id,
                     from_disk.replaced);
    }
  }
  co_return html;
}

std::string cid_references_to_data_urls(std::vector<InlineImageEntry> images, std::string html) {
  // Longest content id first, so that the reference to "abc10" is replaced before "abc1" could match inside it.
  std::stable_sort(images.begin(), images.end(),
                   [](const auto& a, const auto& b) { return a.content_id.size() > b.content_id.size(); });
  // An image can be matched without being converted: with two referenced images, one of them
  // undecodable, the log shows 2 and 1, and the second reference stays in the HTML as it was.
  std::size_t matched = 0, converted = 0;
  for (const auto& image : images) {
    // An empty id would make the pattern a bare "cid:", which matches the start of every reference
    // and would corrupt them all.
    if (image.content_id.empty()) continue;
    const std::string reference = "cid:" + image.content_id;
    if (!contains(html, reference)) continue;
    ++matched;
    auto type = data_url_type(image);
    if (!type) continue;
    replace_all(html, reference, "data:" + *type + ";base64," + image.base64);
    ++converted;
  }
  logging::debug(kTarget, "[INLINE-QUOTE] cid: {}건 중 {}건 data URL 변환", matched, converted);
  return html;
}

}  // namespace

asio::awaitable<std::string> resolve_inline_cid_urls(db::pool::PoolHandle pool, std::string message_id,
                                                     std::optional<std::filesystem::path> attachments_folder,
                                                     std::string html, std::shared_ptr<InlineImageLoader> loader) {
  // HTML without a legacy link skips the database lookup and the folder altogether.
  if (contains(html, inl::kLegacyInlinePrefix)) {
    auto restored = co_await restore_legacy_links(pool, message_id, attachments_folder, std::move(html));
    html = std::move(restored);
  }
  // Tested only now because the legacy pass may have just produced "cid:" references; without any,
  // the images are not loaded.
  if (!contains(html, "cid:")) co_return html;
  auto images = co_await loader->load_inline_images(pool, message_id);
  if (!images) {
    logging::debug(kTarget, "[INLINE-QUOTE] msg={} 인라인 이미지 로드 실패: {}", message_id, images.error());
    // A failed load still returns the HTML with its legacy links restored, the "cid:" references
    // left unresolved.
    co_return html;
  }
  co_return cid_references_to_data_urls(std::move(*images), std::move(html));
}

asio::awaitable<void> ensure_inline_binaries_cached(db::pool::PoolHandle pool, std::string message_id,
                                                    std::shared_ptr<InlineImageLoader> loader,
                                                    std::shared_ptr<AttachmentCache> cache) {
  auto rows = co_await storage::list_attachments(pool, message_id);
  if (!rows) {
    logging::warn(kTarget, "[ensure_inline_binaries] list_attachments 실패 message_id={}: {}", message_id,
                  rows.error());
    co_return;
  }
  auto images = co_await loader->load_inline_images(pool, message_id);
  std::unordered_set<std::string> available;
  // If loading failed the set stays empty, so every inline row below counts as unavailable and is
  // fetched.
  if (images)
    for (const auto& image : *images) available.insert(image.content_id);

  for (const auto& row : *rows) {
    if (!row.is_inline) continue;
    // Rows are matched by the bare id, the form the loader's entries are expected in. A row whose
    // id comes out empty cannot be matched and is therefore always fetched.
    const std::string cid = inl::bare_content_id(row.content_id.value_or(""));
    if (!cid.empty() && available.contains(cid)) continue;
    // Parts are fetched one after another, and a failure is logged without stopping the rest.
    auto cached = co_await cache->fetch_and_cache_attachment(pool, row.id);
    if (!cached)
      logging::warn(kTarget, "[ensure_inline_binaries] 온디맨드 fetch 실패 cid={} att={}: {}", cid, row.id,
                    cached.error().display());
  }
}

// An empty list means either that nothing is missing or that the database could not be read; the
// two cannot be told apart.
asio::awaitable<std::vector<MissingInlinePart>> draft_inline_binaries_missing(db::pool::PoolHandle pool,
                                                                              std::string message_id) {
  std::vector<MissingInlinePart> missing;
  auto conn = co_await pool->acquire();
  if (!conn) co_return missing;
  // Either source is enough for a part to count as present: empty content with a path set is not
  // listed, empty content with an empty path is. The path is only read from the row, not looked up
  // on disk.
  auto stmt = conn->get().prepare(
      "SELECT id, content_id FROM attachments WHERE message_id = ? AND is_inline = 1 AND content_id IS NOT NULL AND "
      "(content IS NULL OR length(content) = 0) AND (local_path IS NULL OR local_path = '')");
  if (!stmt) co_return missing;
  stmt->bind_all(message_id);
  while (true) {
    auto row = stmt->step();
    // A failure midway discards the parts gathered so far, so a partial list is not passed off as
    // the full one.
    if (!row) co_return std::vector<MissingInlinePart>{};
    if (!*row) break;
    missing.push_back({stmt->column_text(0), stmt->column_text(1)});
  }
  co_return missing;
}

}  // namespace brimlet::mail::reading
