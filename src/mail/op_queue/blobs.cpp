/*
 * Stores message bytes as files, reads them back and deletes the ones no longer needed. A write
 * goes to a temporary name, is synced and closed, and is then renamed, so the final name appears
 * only with its full content. The clean-up compares the folder with the paths in queued payloads
 * and uses the program's start time to leave newer files alone. Stored and compared paths must
 * therefore have the same absolute form.
 */
#include "mail/op_queue/blobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "data_root/data_root.h"
#include "logging/log.h"
#include "mail/op_queue/types.h"
#include "mail/storage/common.h"

namespace brimlet::mail::op_queue {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTag = "brimlet_desktop_lib::mail::op_queue";

// Taken when the program starts: a file written since belongs to this run, and may be waiting for the commit of
// a send that began before the clean-up did.
const fs::file_time_type kRunStarted = fs::file_time_type::clock::now();

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Closes the descriptor on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<void, std::string> write_all_synced(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing name an error instead of overwriting it, and mode 0600 keeps the file
  // to its owner from the moment it exists.
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)};
  if (file.fd < 0) return std::unexpected(errno_text(errno));
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // write may accept only part of the data: with 10 bytes left and 4 taken, the next turn starts
    // at the fifth byte with 6 left. A signal before any byte is written just repeats the call.
    ssize_t n = ::write(file.fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // Must succeed before the caller renames the file, or a crash could leave the final name on
  // incomplete data.
  if (::fsync(file.fd) != 0) return std::unexpected(errno_text(errno));
  // Takes the descriptor from the guard, so it is closed once and the result of that close can be
  // checked.
  const int fd = std::exchange(file.fd, -1);
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

void sync_dir(const fs::path& dir) {
  Fd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // Best effort: a folder that cannot be opened or synced does not fail the write.
  if (d.fd >= 0) ::fsync(d.fd);
}

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Set explicitly, because create_directories leaves the mode of an existing folder alone and
  // gives a new one a mode that depends on the umask.
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
  return {};
}

}  // namespace

std::optional<fs::path> blob_dir() {
  auto root = data_root::get();
  if (!root) return std::nullopt;
  return *root / "pending_append";
}

std::expected<std::string, std::string> write_blob(std::string_view bytes) {
  auto dir = blob_dir();
  if (!dir) return std::unexpected(std::string("data root 미주입"));
  return write_blob_in(*dir, bytes);
}

std::expected<std::string, std::string> write_blob_in(const fs::path& dir, std::string_view bytes) {
  auto made = ensure_private_dir(dir);
  if (!made) return std::unexpected(made.error());
  const std::string name = storage::new_id();
  const fs::path final_path = fs::absolute(dir / (name + ".eml"));
  // The temporary name does not end in ".eml"; the start-up clean-up removes one left by a crash all the same.
  const fs::path temp_path = fs::absolute(dir / ("." + name + ".tmp"));
  auto written = write_all_synced(temp_path, bytes);
  if (!written) {
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return std::unexpected(written.error());
  }
  std::error_code ec;
  // Both names are in one folder, so the rename is a single step and nobody sees a half-written
  // ".eml".
  fs::rename(temp_path, final_path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp_path, ignored);
    return std::unexpected(ec.message());
  }
  // The file's own fsync does not cover its directory entry; this asks for the new name to reach
  // the disk too.
  sync_dir(dir);
  return final_path.string();
}

std::expected<std::string, std::string> read_blob(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("blob 읽기 실패 " + path + ": " + errno_text(errno));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected("blob 읽기 실패 " + path);
  std::string bytes = std::move(out).str();
  if (bytes.empty()) return std::unexpected("blob 이 비어 있음 " + path);
  return bytes;
}

namespace handlers {
void remove_blob(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) logging::warn(kTag, "[OpQueue] blob 삭제 실패 path={}: {}", path, ec.message());
}
}  // namespace handlers

asio::awaitable<void> cleanup_orphan_blobs(db::pool::PoolHandle pool) {
  auto dir = blob_dir();
  if (!dir) co_return;
  co_await cleanup_orphan_blobs_in(std::move(pool), *dir);
}

asio::awaitable<std::size_t> cleanup_orphan_blobs_in(db::pool::PoolHandle pool, fs::path dir) {
  // If the clock was set back after the start, the current time is the earlier bound, so files
  // dated from this moment on are still spared.
  const auto started = std::min(kRunStarted, fs::file_time_type::clock::now());
  dir = fs::absolute(dir);
  std::error_code ec;
  fs::directory_iterator listing(dir, ec);
  if (ec) co_return 0;

  std::set<std::string> live;
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kTag, "[OpQueue] blob 정리: 큐 조회 실패: {}", conn.error().text());
      // Stops without deleting: going on with an empty `live` set would make every older file look
      // orphaned. The failed query below returns for the same reason.
      co_return 0;
    }
    auto payloads = db::query_texts(conn->get(), "SELECT payload FROM mail_pending_ops WHERE op_kind = 'append_sent'");
    if (!payloads) {
      logging::warn(kTag, "[OpQueue] blob 정리: 큐 조회 실패: {}", payloads.error().text());
      co_return 0;
    }
    for (const auto& text : *payloads) {
      auto parsed = parse_payload_text<AppendSentPayload>(text);
      if (parsed) live.insert(parsed->blob_path);
    }
  }

  std::size_t removed = 0;
  for (const auto& entry : listing) {
    // Rebuilt from the absolute folder and the file name, because `live` is searched by exact text
    // and write_blob_in returns absolute paths.
    const std::string path = (dir / entry.path().filename()).string();
    if (live.contains(path)) continue;
    std::error_code time_ec;
    auto modified = entry.last_write_time(time_ec);
    // A file whose time cannot be read is kept, as its age is unknown.
    if (time_ec || modified >= started) continue;
    std::error_code rm_ec;
    if (fs::remove(entry.path(), rm_ec) && !rm_ec) ++removed;
  }
  if (removed > 0) logging::info(kTag, "[OpQueue] 고아 blob {}개 삭제", removed);
  co_return removed;
}

}  // namespace brimlet::mail::op_queue
