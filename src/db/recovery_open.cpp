/*
 * Decides from the config files and the files on disk whether to open an existing database, create
 * a new one or give up. open_database picks the active config, derives the data folder from it and
 * gathers facts about the database files before anything is changed. A non-empty database goes
 * through key checks, first with the active salt and then with that of the other config; an empty
 * or absent one is set up as a new install. Both ways end in runtime_pool, and by then the key has
 * either opened the file or its salt has been saved.
 */
#include <sqlite3.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "config/files.h"
#include "db/encryption.h"
#include "db/recovery.h"
#include "logging/log.h"

namespace brimlet::db::recovery {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::recovery";
namespace fs = std::filesystem;
using config::ConfigFile;
using config::ConfigSide;

// An unset size means the file is absent, which is not the same as a size of 0: an empty database
// file may be replaced, and a non-empty one must not be. plain_header goes to the log line and
// decides nothing.
struct FileFacts {
  std::optional<std::uint64_t> db, wal;
  bool shm = false, journal = false, not_regular = false;
  std::optional<bool> plain_header;
};

std::string opt_size(const std::optional<std::uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

// Stat of one file following links: nullopt when absent, errno on any other failure.
std::expected<std::optional<struct stat>, int> stat_of(const fs::path& path) {
  // Because links are followed, a link to a regular file passes as regular, and a dangling one
  // gives ENOENT and counts as absent.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) return std::optional<struct stat>(st);
  if (errno == ENOENT) return std::optional<struct stat>{};
  return std::unexpected(errno);
}

// Accepts a single path component. Without the checks for "..", "." and separators, a data_dir
// such as "profiles/.." would lead out of the profiles folder.
bool valid_profile_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == ':' || c == '\\' || c == '\0') return false;
  return true;
}

OpenResult runtime_pool(const fs::path& data_root, const encryption::DbKey& key, config::AppConfig document) {
  auto pool = pool::create_pool(data_root, key);
  if (!pool) return std::unexpected(fail(data_root, FailureKind::OpenFailed, "runtime pool 실패 " + Probe::from_db_error(pool.error()).display()));
  return Opened{data_root, std::move(document), std::move(*pool)};
}

// Runs once a key has opened the database, with the document that key's salt came from. It brings
// both config files in line with that document before the pool is created.
OpenResult finish(const fs::path& data_root, config::AppConfig document, const encryption::DbKey& key,
                  const fs::path& app_data_dir, const config::ConfigCandidates& candidates) {
  (void)encryption::ensure_encryption_config(document.db_encryption, true);
  // The valid() tests come first, since they guard the dereferences after them. If the salt of the
  // backup was the one that worked, the primary differs from the document, so the save makes the
  // working salt the active one.
  bool tidy = !candidates.primary.valid() || !candidates.backup.valid() || *candidates.primary.config != document ||
              *candidates.backup.config != document;
  if (tidy) {
    if (auto saved = config::save_preserving(document, app_data_dir, candidates)) {
      logging::info(kTarget, "[db-recovery] config 정리 저장");
      document = std::move(*saved);
    } else {
      // Not fatal: the key is known to work, so start-up goes on with the document in memory, and
      // the next start can try the tidy-up again.
      logging::warn(kTarget, "[db-recovery] config 정리 저장 생략/실패: {}", saved.error().text());
    }
  }
  return runtime_pool(data_root, key, std::move(document));
}

// Saves the config before creating the database. The other way round, a crash in between could
// leave a database encrypted under a salt that is stored nowhere.
OpenResult fresh_install(const fs::path& data_root, const std::optional<config::AppConfig>& active,
                         const FileFacts& facts, const fs::path& app_data_dir,
                         const config::ConfigCandidates& candidates) {
  config::AppConfig document = active ? *active : config::AppConfig{};
  (void)encryption::ensure_encryption_config(document.db_encryption, false);
  if (!document.db_encryption.kdf_salt) return std::unexpected(fail(data_root, FailureKind::OpenFailed, "신규 설치 key 파생 실패"));
  auto key = encryption::derive_key(*document.db_encryption.kdf_salt);
  if (!key) {
    // A missing machine identifier gets its own failure kind, so the user sees the text about the
    // key instead of the general one.
    if (key.error().kind == encryption::KeyError::Kind::MachineUid)
      return std::unexpected(fail(data_root, FailureKind::KeyUnavailable, "신규 설치 key 파생: machine_uid"));
    return std::unexpected(fail(data_root, FailureKind::OpenFailed, "신규 설치 key 파생 실패"));
  }
  using State = ConfigFile::State;
  // With both files missing there is nothing to preserve, so both are written directly. If either
  // exists in some state, save_preserving gets the candidates as they were read.
  if (candidates.primary.state == State::missing && candidates.backup.state == State::missing) {
    if (auto written = config::AppConfig::write_both(document, app_data_dir); !written) {
      // An error on the backup side, or one after the rename, counts as committed: the config is
      // in place, so a warning is enough and the install continues.
      bool committed = written.error().side == ConfigSide::Backup || written.error().stage == config::SaveStage::after_rename_sync;
      if (!committed) return std::unexpected(fail(data_root, FailureKind::OpenFailed, "신규 설치 config 저장 실패: " + written.error().text()));
      logging::warn(kTarget, "[db-recovery] 신규 설치 config 저장 일부 실패(commit 됨): {}", written.error().text());
    }
  } else {
    auto saved = config::save_preserving(document, app_data_dir, candidates);
    if (saved) {
      document = std::move(*saved);
    } else if (!saved.error().committed()) {
      return std::unexpected(fail(data_root, FailureKind::OpenFailed, "신규 설치 config 저장 실패: " + saved.error().text()));
    } else {
      logging::warn(kTarget, "[db-recovery] 신규 설치 config 저장 일부 실패(commit 됨): {}", saved.error().text());
    }
  }
  // The empty file is removed only now, after the config is committed, so an earlier failure
  // leaves the folder as it was found.
  if (facts.db && *facts.db == 0) {
    if (auto r = remove_if_exists(data_root / "brimlet.db"); !r)
      return std::unexpected(fail(data_root, FailureKind::OpenFailed, "0 byte DB 삭제 실패 " + config::io_kind_name(r.error())));
  }
  // Reached only beside an empty database file, since open_database refuses an -shm file without a
  // database.
  if (facts.shm) {
    if (auto r = remove_if_exists(data_root / "brimlet.db-shm"); !r)
      return std::unexpected(fail(data_root, FailureKind::OpenFailed, "-shm 삭제 실패 " + config::io_kind_name(r.error())));
  }
  logging::info(kTarget, "[db-recovery] 신규 설치 — DB 생성");
  return runtime_pool(data_root, *key, std::move(document));
}

// Collects one probe for each salt that was tried and failed, and classify turns the list into the
// failure kind shown to the user. With no active config, or no salt to try, the list is empty.
OpenResult existing(const fs::path& data_root, std::optional<ConfigSide> active_side,
                    const fs::path& app_data_dir, const config::ConfigCandidates& candidates) {
  std::vector<Probe> probes;
  if (active_side) {
    const auto& active = *candidates.side(*active_side).config;
    if (active.db_encryption.kdf_salt) {
      auto key = encryption::derive_key(*active.db_encryption.kdf_salt);
      if (!key) {
        probes.push_back(Probe::from_key_error(key.error()));
      } else {
        auto probe = check_key(data_root / "brimlet.db", *key);
        if (probe.kind == Probe::Kind::Ok) {
          logging::info(kTarget, "[db-recovery] key 확인 성공 (후보 1/1, active salt)");
          return finish(data_root, active, *key, app_data_dir, candidates);
        }
        probes.push_back(probe);
      }
    }
    // The key also depends on the machine identifier, so when that is unavailable another salt
    // cannot help and the second candidate is skipped.
    bool machine_missing = false;
    for (const auto& p : probes) machine_missing |= p.kind == Probe::Kind::MachineUid;
    if (!machine_missing) {
      auto other_side = *active_side == ConfigSide::Primary ? ConfigSide::Backup : ConfigSide::Primary;
      const auto& other = candidates.side(other_side);
      // Recorded as a probe so that the verdict takes into account a candidate salt that could not
      // be looked at.
      if (other.state == ConfigFile::State::read_failed) {
        probes.push_back(Probe{Probe::Kind::Other, "config read failed"});
      } else if (other.valid()) {
        const auto& doc = *other.config;
        // The other salt is worth trying only if it belongs to the same data folder and differs
        // from the active one. After a fresh start, for example, a config still naming the old
        // folder holds the salt of the old data, not of this database.
        if (doc.data_dir == active.data_dir && doc.db_encryption.kdf_salt &&
            doc.db_encryption.kdf_salt != active.db_encryption.kdf_salt) {
          auto key = encryption::derive_key(*doc.db_encryption.kdf_salt);
          if (!key) {
            probes.push_back(Probe::from_key_error(key.error()));
          } else {
            // The second salt is tried on a copy, so the original files are not opened again
            // unless the key is known to fit.
            auto probe = check_on_copy(data_root, *key);
            if (probe.kind == Probe::Kind::Ok) {
              logging::info(kTarget, "[db-recovery] key 확인 성공 (사본, {} salt)", config::side_name(other_side));
              return finish(data_root, doc, *key, app_data_dir, candidates);
            }
            probes.push_back(probe);
          }
        }
      }
    }
  }
  return std::unexpected(fail(data_root, classify(probes),
                              "salt 후보 " + std::to_string(probes.size()) + "건 결과 " + probes_text(probes)));
}

}  // namespace

// Ok means that a page was really read with the key. Errors at each step become probes, so the
// caller gets a verdict and never an exception path to handle.
Probe check_key(const fs::path& db_path, const encryption::DbKey& key) {
  auto conn = Connection::open(db_path.string(), true, false);
  if (!conn) return Probe::from_db_error(conn.error());
  if (auto keyed = conn->apply_raw_key(key.hex()); !keyed) return Probe::from_db_error(keyed.error());
  // Another process reading the file (a backup, a test's probe) may hold it for a moment, and the first reader after
  // a crash rebuilds the log's index under an exclusive lock: a short wait, not a verdict on the file.
  sqlite3_busy_timeout(conn->raw(), 5000);
  // Closing a read-only check must not fold the WAL into the database file.
  int rc = sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) logging::warn(kTarget, "[db-recovery] NO_CKPT_ON_CLOSE 설정 실패(read-only 로 계속): rc {}", rc);
  // Opening and keying do not prove the key, because SQLite reads the file lazily. This query
  // forces it to read the schema; with a wrong key it fails. The count itself is ignored, so a
  // database without tables is Ok too.
  auto counted = query_int(*conn, "SELECT count(*) FROM sqlite_master");
  if (!counted) return Probe::from_db_error(counted.error());
  return Probe{Probe::Kind::Ok, {}};
}

Probe check_on_copy(const fs::path& data_root, const encryption::DbKey& key) {
  const auto recovery_dir = data_root / "db-recovery";
  std::error_code ec;
  // Sweeps copies left by earlier runs that ended before their own clean-up. If the recovery
  // folder does not exist yet, ec is set and the loop is skipped.
  for (fs::directory_iterator it(recovery_dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.size() >= 7 && name.starts_with(".probe-")) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  const auto probe_dir = recovery_dir / (".probe-" + std::to_string(::getpid()));
  Probe result;
  std::optional<int> copy_error;
  if (auto made = config::create_private_dirs(probe_dir); !made) {
    copy_error = made.error();
  } else {
    // The -wal file is copied as well because it may hold committed pages not yet in the main
    // file.
    for (const char* name : {"brimlet.db", "brimlet.db-wal", "brimlet.db-shm"}) {
      std::error_code cec;
      fs::copy_file(data_root / name, probe_dir / name, fs::copy_options::overwrite_existing, cec);
      if (cec) {
        // The -wal and -shm files may be absent; the main file may not. Any other copy error stops
        // the work.
        if (std::string_view(name) != "brimlet.db" && cec == std::errc::no_such_file_or_directory) continue;
        copy_error = cec.value();
        break;
      }
      ::chmod((probe_dir / name).c_str(), 0600);
    }
  }
  // A failed copy says nothing about the key, so it is reported as Other and not as a wrong key.
  result = copy_error ? Probe{Probe::Kind::Other, "probe copy " + config::io_kind_name(*copy_error)}
                      : check_key(probe_dir / "brimlet.db", key);
  std::error_code rec;
  // The copy goes whatever the result was. If removal fails, the answer still stands and the sweep
  // above gets another chance on the next call.
  fs::remove_all(probe_dir, rec);
  if (rec) logging::warn(kTarget, "[db-recovery] probe 사본 삭제 실패 {}", config::io_kind_name(rec.value()));
  return result;
}

// Reads everything afresh on each call, so a retry sees files that were repaired or a profile that
// was created since the last attempt. There is no suspension point inside; the work blocks the
// thread that runs it.
asio::awaitable<OpenResult> open_database(fs::path app_data_dir) {
  auto candidates = config::ConfigCandidates::read(app_data_dir);
  using State = ConfigFile::State;
  const auto& primary = candidates.primary;
  const auto& backup = candidates.backup;

  // A parsed primary wins whatever state the backup is in. Otherwise one read failure on either
  // side makes the choice undecidable, since the unread file may hold the right salt. The backup
  // is used when the primary is missing or does not parse.
  std::optional<ConfigSide> active;
  bool undecidable = false;
  if (primary.state == State::parsed) {
    active = ConfigSide::Primary;
  } else if (primary.state == State::read_failed || backup.state == State::read_failed) {
    undecidable = true;
  } else if (backup.state == State::parsed) {
    active = ConfigSide::Backup;
  } else if (!(primary.state == State::missing && backup.state == State::missing)) {
    // One file exists but does not parse and the other gives no document either. Treating this as
    // a new install could replace the salt of existing data, so only two missing files count as
    // new.
    undecidable = true;
  }
  if (undecidable) {
    co_return std::unexpected(fail(app_data_dir, FailureKind::OpenFailed,
                                   std::string("config 를 정할 수 없음 (primary ") + primary.state_name() + " " +
                                       primary.detail() + ", bak " + backup.state_name() + " " + backup.detail() + ")"));
  }
  std::optional<config::AppConfig> active_doc;
  if (active) active_doc = *candidates.side(*active).config;

  fs::path data_root = app_data_dir;
  if (active_doc && active_doc->data_dir) {
    std::string_view dir = *active_doc->data_dir;
    // "profiles/" is 9 characters long, so substr(9) is the bare folder name.
    if (!dir.starts_with("profiles/") || !valid_profile_name(dir.substr(9)))
      co_return std::unexpected(fail(app_data_dir, FailureKind::OpenFailed, "data_dir 형식 오류"));
    data_root = app_data_dir / "profiles" / std::string(dir.substr(9));
    std::error_code ec;
    // A named folder that is gone is a failure. Creating it would look like a new install and hide
    // that the data is missing, for example on a drive that is not mounted.
    if (!fs::is_directory(data_root, ec)) co_return std::unexpected(fail(data_root, FailureKind::OpenFailed, "data 폴더 없음"));
  }

  FileFacts facts;
  const char* suffixes[] = {"", "-wal", "-shm", "-journal"};
  for (int i = 0; i < 4; ++i) {
    auto st = stat_of(data_root / (std::string("brimlet.db") + suffixes[i]));
    if (!st) co_return std::unexpected(fail(data_root, FailureKind::OpenFailed, "파일 상태 확인 실패 " + config::io_kind_name(st.error())));
    if (!*st) continue;
    if (!S_ISREG((*st)->st_mode)) facts.not_regular = true;
    auto size = static_cast<std::uint64_t>((*st)->st_size);
    if (i == 0) facts.db = size;
    if (i == 1) facts.wal = size;
    if (i == 2) facts.shm = true;
    if (i == 3) facts.journal = true;
  }
  // The header is read only from a regular file; opening a pipe here could block the start-up. A
  // file shorter than 16 bytes leaves plain_header unset.
  if (!facts.not_regular && facts.db) {
    std::ifstream in(data_root / "brimlet.db", std::ios::binary);
    char head[16];
    if (in && in.read(head, 16) && in.gcount() == 16) {
      // The explicit length keeps the closing NUL, which is part of the 16-byte header, in the
      // comparison.
      facts.plain_header = std::string_view(head, 16) == std::string_view("SQLite format 3\0", 16);
    }
  }
  logging::info(kTarget,
                "[db-recovery] data root {} (config primary {}, bak {}, active {}) db={} wal={} shm={} journal={} plain_header={}",
                data_root.string(), primary.state_name(), backup.state_name(),
                active ? std::string("Some(") + config::side_name(*active) + ")" : std::string("None"), opt_size(facts.db),
                opt_size(facts.wal), facts.shm, facts.journal,
                facts.plain_header ? (*facts.plain_header ? "Some(true)" : "Some(false)") : "None");

  if (facts.not_regular) co_return std::unexpected(fail(data_root, FailureKind::OpenFailed, "db file is not a regular file"));
  // A rollback journal can mean an unfinished transaction, which a read-only check could not roll
  // back, so no key is tried.
  if (facts.journal) co_return std::unexpected(fail(data_root, FailureKind::OpenFailed, "rollback journal present"));
  if (facts.db && *facts.db > 0) co_return existing(data_root, active, app_data_dir, candidates);
  if (facts.db) {
    // The log may hold data that never reached the main file, so the empty database is not
    // replaced. The check for -wal or -shm without a database below follows the same rule.
    if (facts.wal) co_return std::unexpected(fail(data_root, FailureKind::OpenFailed, "empty db with wal"));
    co_return fresh_install(data_root, active_doc, facts, app_data_dir, candidates);
  }
  if (facts.wal || facts.shm) co_return std::unexpected(fail(data_root, FailureKind::OpenFailed, "wal/shm without db"));
  // No database files at all. This is also where the attempt after start_fresh arrives: the new
  // folder is empty and the active config already carries its salt.
  co_return fresh_install(data_root, active_doc, facts, app_data_dir, candidates);
}

}  // namespace brimlet::db::recovery
