/*
 * Collects a message's inline attachment rows, finds the bytes of each and returns them
 * base64-encoded. For each row the stored content comes first, then the file at local_path, then a
 * search of the message's inline folder under the data root; a row that yields nothing is skipped
 * and the rest go on. Only database errors are returned as an error, while file trouble is logged
 * or passed over. A small adapter class offers the same loader to the reading side once it is
 * installed.
 */
#include "mail/outbox/inline_images.h"

#include <fstream>
#include <iterator>

#include "data_root/data_root.h"
#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "mail/reading/neighbours.h"
#include "mail/smtp_client/protocol.h"

namespace brimlet::mail::outbox {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::outbox";

// An empty file is a success with an empty string, which callers keep apart from a file that
// cannot be opened.
std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("open failed"));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read failed"));
  return bytes;
}

// Matches digits, an underscore, then exactly the sanitized name. Only the first underscore
// splits, so "3_my_logo.png" matches "my_logo.png", while "_logo.png" and "a1_logo.png" match
// nothing.
bool orphan_name_matches(std::string_view file, std::string_view sanitized) {
  auto underscore = file.find('_');
  if (underscore == 0 || underscore == std::string_view::npos) return false;
  for (std::size_t i = 0; i < underscore; ++i)
    if (file[i] < '0' || file[i] > '9') return false;
  return file.substr(underscore + 1) == sanitized;
}

std::optional<std::string> recover_orphan(const fs::path& root, const std::string& message_id,
                                          const std::optional<std::string>& filename) {
  const std::string sanitized = inline_images::sanitize_attachment_filename(filename.value_or("image"), "image");
  std::error_code ec;
  fs::directory_iterator it(root / "attachments" / message_id / "inline", ec);
  // The error_code overload reports a missing directory here instead of throwing; a message
  // without an inline folder simply has nothing to recover.
  if (ec) return std::nullopt;
  std::optional<fs::path> match;
  for (const auto& entry : it) {
    if (!orphan_name_matches(entry.path().filename().string(), sanitized)) continue;
    // With both "1_logo.png" and "2_logo.png" on disk nothing tells which one belongs to the row,
    // so none is returned rather than perhaps the wrong picture.
    if (match) {
      logging::warn(kTarget, "[load_inline_images] orphan 복구 모호(동일 파일명 다수) msg={} name={}", message_id,
                    sanitized);
      return std::nullopt;
    }
    match = entry.path();
  }
  if (!match) return std::nullopt;
  auto bytes = read_file(*match);
  if (!bytes) return std::nullopt;
  logging::info(kTarget, "[load_inline_images] orphan 정착 파일 디스크 복구 msg={} file={}", message_id,
                match->filename().string());
  return std::move(*bytes);
}

// Removes angle brackets at both ends only: "<a@b>" becomes "a@b", and an id made of brackets
// alone becomes empty.
std::string strip_brackets(std::string id) {
  std::size_t b = 0, e = id.size();
  while (b < e && (id[b] == '<' || id[b] == '>')) ++b;
  while (e > b && (id[e - 1] == '<' || id[e - 1] == '>')) --e;
  return id.substr(b, e - b);
}

class OutboxInlineLoader final : public reading::InlineImageLoader {
 public:
  asio::awaitable<std::expected<std::vector<compose::InlineImageEntry>, std::string>> load_inline_images(
      db::pool::PoolHandle pool, std::string message_id) override {
    std::optional<fs::path> root;
    // The namespace qualifier is needed: the member of the same name hides the free function. The
    // empty root makes that function fall back to the process's data root.
    auto loaded = co_await outbox::load_inline_images(std::move(pool), std::move(message_id), std::move(root));
    co_return loaded;
  }
};

}  // namespace

asio::awaitable<std::expected<std::vector<compose::InlineImageEntry>, std::string>> load_inline_images(
    db::pool::PoolHandle pool, std::string message_id, std::optional<fs::path> data_root) {
  struct Row {
    std::optional<std::string> filename, mime_type, content_id, content, local_path;
  };
  // Rows are copied out first, so the inner block ends the statement and the connection before any
  // file is read.
  std::vector<Row> rows;
  {
    const std::string prefix = "error.mail.outbox_failed: load inline ";
    auto conn = co_await pool->acquire();
    if (!conn) co_return std::unexpected(prefix + conn.error().text());
    auto stmt = conn->get().prepare(
        "SELECT filename, mime_type, content_id, content, local_path FROM attachments WHERE message_id = ? AND "
        "is_inline = 1 ORDER BY CAST(part_id AS INTEGER) ASC");
    if (!stmt) co_return std::unexpected(prefix + stmt.error().text());
    stmt->bind_all(message_id);
    while (true) {
      auto step = stmt->step();
      if (!step) co_return std::unexpected(prefix + step.error().text());
      if (!*step) break;
      rows.push_back({stmt->column_optional_text(0), stmt->column_optional_text(1), stmt->column_optional_text(2),
                      stmt->column_optional_text(3), stmt->column_optional_text(4)});
    }
  }
  if (!data_root) data_root = data_root::get();
  std::vector<compose::InlineImageEntry> entries;
  for (auto& row : rows) {
    if (!row.content_id) continue;
    std::optional<std::string> bytes;
    // Empty stored content counts as missing and falls through to the local file.
    if (row.content && !row.content->empty()) {
      bytes = std::move(row.content);
    } else if (row.local_path && !row.local_path->empty()) {
      auto read = read_file(*row.local_path);
      if (read)
        bytes = std::move(*read);
      else
        logging::warn(kTarget, "[load_inline_images] 파일 읽기 실패 cid={} path={}: {}", *row.content_id,
                      *row.local_path, read.error());
    }
    // Also reached when local_path was set but its file could not be read. An empty local file
    // does count as bytes and stops the search.
    if (!bytes && data_root) bytes = recover_orphan(*data_root, message_id, row.filename);
    if (!bytes) continue;
    // A stored type wins, even an empty one; the bytes are sniffed only when the column is NULL.
    std::string mime = row.mime_type ? *row.mime_type
                                     : std::string(inline_images::sniff_image_mime(*bytes).value_or(
                                           "application/octet-stream"));
    entries.push_back({strip_brackets(*row.content_id), row.filename.value_or(""), std::move(mime),
                       smtp_client::base64(*bytes)});
  }
  if (!rows.empty())
    logging::debug(kTarget, "[load_inline_images] msg={} rows={} entries={}", message_id, rows.size(), entries.size());
  co_return entries;
}

nlohmann::ordered_json inline_entries_json(const std::vector<compose::InlineImageEntry>& entries) {
  // Starting from array() makes an empty list come out as [] rather than null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json item;
    item["content_id"] = e.content_id;
    item["filename"] = e.filename;
    item["mime_type"] = e.mime_type;
    item["base64"] = e.base64;
    out.push_back(std::move(item));
  }
  return out;
}

void install_inline_image_loader() { reading::install_inline_image_loader(std::make_shared<OutboxInlineLoader>()); }

}  // namespace brimlet::mail::outbox
