/*
 * Rewrites saved HTML whose image links use the retired inline scheme. One route reads content id
 * and path pairs from the database and swaps each path's link for a cid: reference; the other
 * walks the message's inline folder on the blocking pool and embeds the matching files as data:
 * URLs. Both rebuild the link from a path with legacy_inline_asset_url and search for that exact
 * text, so a path spelled differently from the one in the body is not found.
 */
#include "mail/inline/legacy.h"

#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "rt/blocking.h"

namespace brimlet::mail::inline_images {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::inline";

// Replaces every occurrence; true when there was one.
bool replace_all(std::string& text, std::string_view from, std::string_view to) {
  bool any = false;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // cannot loop. `from` must not be empty; the links passed here start with the fixed prefix.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    any = true;
  }
  return any;
}

std::string base64(std::string_view bytes) {
  // Four characters per started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

Restored restore_from_folder(const std::filesystem::path& folder, const std::string& message_id, std::string html) {
  Restored out{std::move(html), 0};
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  // A message without an inline folder ends here with its HTML as it came.
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path path = it->path();
    const std::string link = legacy_inline_asset_url(path.string());
    // The body is searched before the file is opened, so files it does not mention cost no read.
    if (out.html.find(link) == std::string::npos) continue;
    auto bytes = read_file(path);
    if (!bytes) continue;
    // The type comes from the bytes, not the extension, and a file without a known raster
    // signature keeps its link in the body.
    auto type = sniff_image_mime(*bytes);
    if (!type) {
      logging::warn(kTarget, "[migrate_legacy_inline] msg={} 디스크 fallback 제외(raster 아님) file={:?}", message_id,
                    path.filename().string());
      continue;
    }
    std::string data_url = "data:" + std::string(*type) + ";base64," + base64(*bytes);
    replace_all(out.html, link, data_url);
    // Counts files, not places: a file linked twice in the body adds one.
    ++out.replaced;
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<CidPath>> load_inline_cid_paths(db::pool::PoolHandle pool, std::string message_id) {
  std::vector<CidPath> pairs;
  auto conn = co_await pool->acquire();
  if (!conn) co_return pairs;
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT content_id, local_path FROM attachments WHERE message_id = ? AND is_inline = 1 AND content_id IS NOT "
      "NULL AND local_path IS NOT NULL"});
  if (!stmt) co_return pairs;
  stmt->bind(1, message_id);
  while (true) {
    auto row = stmt->step();
    // An error midway drops the rows already read, so the caller gets the whole list or an empty
    // one.
    if (!row) co_return std::vector<CidPath>{};
    if (!*row) break;
    pairs.emplace_back(stmt->column_text(0), stmt->column_text(1));
  }
  co_return pairs;
}

Restored restore_legacy_inline_cids(std::string html, const std::vector<CidPath>& pairs) {
  Restored out{std::move(html), 0};
  for (const auto& [content_id, path] : pairs) {
    if (replace_all(out.html, legacy_inline_asset_url(path), "cid:" + bare_content_id(content_id))) ++out.replaced;
  }
  return out;
}

asio::awaitable<Restored> restore_legacy_inline_from_disk(std::filesystem::path attachments_root,
                                                          std::string message_id, std::string html) {
  // Checked before the id is joined to a path, so an id such as ".." never leads the walk out of
  // the attachments folder.
  if (!is_plain_folder_name(message_id)) co_return Restored{std::move(html), 0};
  // The walk owns its strings because it runs on another thread; it is mutable so that the HTML
  // can be moved out again.
  auto walk = [folder = attachments_root / message_id / "inline", message_id, html = std::move(html)]() mutable {
    return restore_from_folder(folder, message_id, std::move(html));
  };
  co_return co_await rt::spawn_blocking(std::move(walk));
}

}  // namespace brimlet::mail::inline_images
