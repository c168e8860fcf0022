#pragma once
// A failed read or write of the database as a calendar command's error.
#include "db/sqlite.h"
#include "error/ipc_error.h"

namespace brimlet::commands::calendar {

// DATABASE "error.database.query_failed" with the driver's text as detail.
inline error::IpcError query_failed(const db::DbError& e) {
  return error::IpcError::database_with_detail("error.database.query_failed", e.text());
}

}  // namespace brimlet::commands::calendar
