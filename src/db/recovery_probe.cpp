/*
 * Turns the errors met while opening the database into probes, and a list of probes into the one
 * failure kind that is reported. Key errors and database errors are each mapped to a Probe;
 * classify then weighs the whole list by a fixed precedence, and fail logs the verdict and packs
 * it with the data root. The other helpers render probes and kinds as text or remove a file that
 * may already be absent.
 */
#include <sqlite3.h>

#include <unistd.h>

#include <cerrno>

#include "config/app_config.h"
#include "db/recovery.h"
#include "logging/log.h"

namespace brimlet::db::recovery {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::db::recovery";
}

Probe Probe::from_key_error(const encryption::KeyError& error) {
  switch (error.kind) {
    case encryption::KeyError::Kind::MachineUid: return Probe{Kind::MachineUid, {}};
    case encryption::KeyError::Kind::InvalidSalt: return Probe{Kind::InvalidSalt, {}};
    case encryption::KeyError::Kind::Kdf: return Probe{Kind::Other, "kdf"};
  }
  return Probe{Kind::Other, "kdf"};
}

Probe Probe::from_db_error(const DbError& error) {
  switch (error.kind) {
    case DbError::Kind::sqlite:
      // DbError::from_sqlite keeps only the low byte in code, so an extended form of this result
      // matches too.
      if (error.code == SQLITE_NOTADB) return Probe{Kind::NotADb, {}};
      if (error.code == 0) return Probe{Kind::Other, "database"};
      // SQLITE_BUSY, which is 5, reads as "code 5".
      return Probe{Kind::Other, "code " + std::to_string(error.code)};
    case DbError::Kind::io: return Probe{Kind::Other, "io " + config::io_kind_name(error.code)};
    case DbError::Kind::pool_timed_out: return Probe{Kind::Other, "pool timed out"};
    case DbError::Kind::pool_closed: return Probe{Kind::Other, "pool closed"};
    case DbError::Kind::other: return Probe{Kind::Other, "other"};
  }
  return Probe{Kind::Other, "other"};
}

std::string Probe::display() const {
  switch (kind) {
    case Kind::Ok: return "Ok";
    case Kind::MachineUid: return "MachineUid";
    case Kind::InvalidSalt: return "InvalidSalt";
    case Kind::NotADb: return "NotADb";
    case Kind::Other: return "Other(\"" + text + "\")";
  }
  return "Other";
}

std::string probes_text(const std::vector<Probe>& probes) {
  std::string out = "[";
  for (std::size_t i = 0; i < probes.size(); ++i) {
    if (i) out += ", ";
    out += probes[i].display();
  }
  return out + "]";
}

const char* kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::KeyUnavailable: return "KeyUnavailable";
    case FailureKind::Unreadable: return "Unreadable";
    case FailureKind::OpenFailed: return "OpenFailed";
  }
  return "OpenFailed";
}

// Precedence decides, not the order of the probes: [NotADb, Other] gives OpenFailed, while
// [NotADb, InvalidSalt] gives Unreadable.
FailureKind classify(const std::vector<Probe>& probes) {
  auto any = [&](Probe::Kind k) {
    for (const auto& p : probes)
      if (p.kind == k) return true;
    return false;
  };
  // Needs its own test: an empty list matches none of the kinds below and would end as OpenFailed.
  if (probes.empty()) return FailureKind::Unreadable;
  if (any(Probe::Kind::MachineUid)) return FailureKind::KeyUnavailable;
  if (any(Probe::Kind::Other)) return FailureKind::OpenFailed;
  if (any(Probe::Kind::NotADb)) return FailureKind::Unreadable;
  // Reached when the list holds nothing but Ok and InvalidSalt.
  return FailureKind::OpenFailed;
}

DbOpenFailure fail(const std::filesystem::path& data_root, FailureKind kind, std::string_view detail) {
  logging::warn(kTarget, "[db-recovery] 판정 {} — {} (data root {})", kind_name(kind), detail, data_root.string());
  return DbOpenFailure{data_root, kind};
}

std::expected<void, int> remove_if_exists(const std::filesystem::path& path) {
  // A file that is already gone counts as removed, so the call can be repeated. errno is read only
  // after unlink has failed, when it is meaningful.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return std::unexpected(errno);
}

}  // namespace brimlet::db::recovery
