#pragma once
// Making the database file of a new installation. SQLite's first write to a new file (the header that switches it
// to write-ahead logging) goes through a rollback journal; a crash in that moment would leave the file with a
// journal that the start-up refuses to open over. The file is therefore built under a temporary name and renamed
// into place only once it is complete: the database file either does not exist or is a whole, encrypted database
// in write-ahead mode.
#include <filesystem>

#include "db/encryption.h"
#include "db/sqlite.h"

namespace brimlet::db {

// The temporary name: "<db_path>.new", with SQLite's sidecar files next to it.
std::filesystem::path new_database_temp_path(const std::filesystem::path& db_path);

// Builds an empty encrypted database in WAL mode at `db_path`, which must not exist. Leftovers of a build that a
// crash interrupted are removed first; they are only ever ours.
DbResult<void> build_new_database(const std::filesystem::path& db_path, const encryption::DbKey& key);

}  // namespace brimlet::db
