#include "db/new_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "config/files.h"
#include "db/recovery.h"

namespace brimlet::db {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSidecars[] = {"-journal", "-wal", "-shm"};

DbError failure(std::string text) { return DbError{DbError::Kind::other, 0, std::move(text), {}}; }

fs::path with_suffix(const fs::path& path, const char* suffix) { return fs::path(path.string() + suffix); }

DbResult<void> remove_file(const fs::path& path) {
  if (auto removed = recovery::remove_if_exists(path); !removed) return std::unexpected(DbError::io(removed.error()));
  return {};
}

DbResult<void> sync_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DbError::io(errno));
  int rc = ::fsync(fd);
  int error = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(DbError::io(error));
  return {};
}

// The header written, WAL mode on, and the connection closed: closing the last connection folds the WAL back
// and removes it, so the main file alone is the whole database.
DbResult<void> write_header(const fs::path& temp, const encryption::DbKey& key) {
  auto conn = Connection::open(temp.string(), false, true);
  if (!conn) return std::unexpected(conn.error());
  if (auto keyed = conn->apply_raw_key(key.hex()); !keyed) return keyed;
  // A new file has no header yet; setting the mode writes page 1 with the mode in it.
  auto mode = query_texts(*conn, "PRAGMA journal_mode = WAL");
  if (!mode) return std::unexpected(mode.error());
  if (mode->empty() || mode->front() != "wal")
    return std::unexpected(failure("journal mode stayed " + (mode->empty() ? std::string() : mode->front())));
  return {};
}

}  // namespace

fs::path new_database_temp_path(const fs::path& db_path) { return with_suffix(db_path, ".new"); }

DbResult<void> build_new_database(const fs::path& db_path, const encryption::DbKey& key) {
  const auto temp = new_database_temp_path(db_path);
  for (const char* sidecar : kSidecars) {
    if (auto removed = remove_file(with_suffix(temp, sidecar)); !removed) return removed;
  }
  if (auto removed = remove_file(temp); !removed) return removed;
  // Private before SQLite first opens it; the rename keeps the mode.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(DbError::io(errno));
  ::close(fd);
  if (auto written = write_header(temp, key); !written) return written;
  for (const char* sidecar : kSidecars) {
    std::error_code ec;
    if (fs::exists(with_suffix(temp, sidecar), ec))
      return std::unexpected(failure(std::string("new database left its ") + sidecar + " file"));
  }
  if (auto synced = sync_file(temp); !synced) return synced;
  if (::rename(temp.c_str(), db_path.c_str()) != 0) return std::unexpected(DbError::io(errno));
  if (auto synced = config::sync_parent_directory(db_path.parent_path()); !synced)
    return std::unexpected(failure(synced.error()));
  return {};
}

}  // namespace brimlet::db
