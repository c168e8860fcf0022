#pragma once
// The version of one stored row an edit is built on: what the row holds of the columns its writers change (a pull
// taking another client's copy, a push's answer, another edit), read in one statement as one text. An edit reads it
// before anything else of the row and is stored only while the row still holds it, so that the fields, the text and
// the ETag it was built from are those of one version.
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/sqlite.h"

namespace brimlet::db {

// A table and the comma-separated columns of its rows' version; constants of the program, never outside text.
struct VersionColumns {
  std::string_view table;
  std::string_view columns;
};

// The row `id`'s version (each value SQL-quoted, so two different holdings never read alike); none when no row has
// that id.
DbResult<std::optional<std::string>> read_row_version(Connection& conn, const VersionColumns& of, const std::string& id);
// The same on a pooled connection; the error is the database's text.
asio::awaitable<std::expected<std::optional<std::string>, std::string>> row_version(pool::PoolHandle pool,
                                                                                   VersionColumns of, std::string id);

// How the save of a user's edit ended: stored in its row, or nothing written because the row is gone (a pull dropped
// it, or moved it to another collection or UID: stored by its key, the edit would land in a new row that no push
// sends as the edit it is), or because the row holds another version than the one the edit was built on (a pull took
// another client's copy, a push's answer was stored): the edit is then built again on the row as it is now.
struct EditSave {
  enum class Outcome { saved, row_gone, row_changed };
  Outcome outcome = Outcome::saved;
  std::string id;  // the row's, when saved
};

// Runs `write` for the edit of row `id` built at `version`, in one transaction that holds the write lock from before
// the row is looked at, so that no other writer comes between the look and the write. The error is the database's
// or `write`'s text.
using EditWrite = std::function<std::expected<void, std::string>(Connection&)>;
asio::awaitable<std::expected<EditSave, std::string>> save_edit_at_version(pool::PoolHandle pool,
                                                                          const VersionColumns& of, std::string id,
                                                                          std::string version, EditWrite write);

}  // namespace brimlet::db
