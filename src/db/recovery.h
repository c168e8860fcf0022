#pragma once
// Opening the database at start-up, and what happens when it cannot be opened: the failure is classified from
// the observations made while trying (probes), and the recovery loop lets the user try again, quit, or start
// fresh in a new profile folder that leaves the old data and its salt untouched.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/app_config.h"
#include "db/encryption.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "window_title/lang.h"

namespace brimlet::db::recovery {

struct Probe {
  enum class Kind { Ok, MachineUid, InvalidSalt, NotADb, Other };
  Kind kind = Kind::Ok;
  std::string text;  // Other only

  static Probe from_key_error(const encryption::KeyError& error);
  static Probe from_db_error(const DbError& error);
  // "NotADb", or Other("kdf") for Other.
  std::string display() const;
  bool operator==(const Probe&) const = default;
};
std::string probes_text(const std::vector<Probe>& probes);

enum class FailureKind { KeyUnavailable, Unreadable, OpenFailed };
const char* kind_name(FailureKind kind);
FailureKind classify(const std::vector<Probe>& probes);

struct DbOpenFailure {
  std::filesystem::path data_root;
  FailureKind kind;
};

struct Opened {
  std::filesystem::path data_root;
  config::AppConfig config;
  pool::PoolHandle pool;
};

using OpenResult = std::expected<Opened, DbOpenFailure>;

// Logs the verdict and makes the failure.
DbOpenFailure fail(const std::filesystem::path& data_root, FailureKind kind, std::string_view detail);

// Removes a file; one that does not exist counts as removed. Answers the errno of any other failure.
std::expected<void, int> remove_if_exists(const std::filesystem::path& path);

// One attempt to open the database of the active configuration in the application data folder.
asio::awaitable<OpenResult> open_database(std::filesystem::path app_data_dir);

// Whether the key opens the database file read-only (the file is never changed, no checkpoint on close).
Probe check_key(const std::filesystem::path& db_path, const encryption::DbKey& key);
// The same on a throw-away copy of the database files under <data_root>/db-recovery.
Probe check_on_copy(const std::filesystem::path& data_root, const encryption::DbKey& key);

// ---- the recovery dialog ----

using Lang = window_title::Lang;

struct RecoveryTexts {
  std::string_view title, body_unreadable, body_key_unavailable, body_open_failed, button_retry, button_fresh,
      button_quit, confirm_title, confirm_question, confirm_location, confirm_size, confirm_redownload,
      confirm_unrecoverable, confirm_no_guarantee, confirm_readd_accounts, confirm_button_fresh,
      confirm_button_cancel, size_unknown, fresh_failed, button_ok;
};
const RecoveryTexts& texts(Lang lang);

// Replaces every "{path}" and then every "{size}".
std::string fill(std::string_view text, std::string_view path, std::string_view size);

namespace data_size {
// Bytes under a path, without following symbolic links; a missing path is 0.
std::expected<std::uint64_t, int> walk(const std::filesystem::path& path);
}  // namespace data_size
// "512 B", "1.5 KB", ... "5120.0 TB"; nullopt gives the unknown text.
std::string size_text(std::optional<std::uint64_t> bytes, Lang lang);

struct Alert {
  bool critical = false;
  std::string title;
  std::string body;
  std::vector<std::string> buttons;
  bool second_is_cancel = false;
};

enum class Choice { Retry, Fresh, Quit };
const char* choice_name(Choice choice);

// Attempts that follow a failed one start at least this long after it; the spacing doubles with each further
// failure up to the longest. A person reading the alert takes longer than that and never waits; an answer given
// at once (a dialog policy, a key held down) no longer turns the loop into a storm of attempts and log lines.
inline constexpr std::chrono::milliseconds kFirstRetrySpacing{1000};
inline constexpr std::chrono::milliseconds kLongestRetrySpacing{8000};

// How the loop shows alerts, waits and ends the process; the setup hook fills these from the platform layer,
// tests with fakes.
struct LoopHooks {
  std::function<std::size_t(const Alert&)> alert;
  // Ends the process; must not return in production.
  std::function<void()> quit;
  // Drives one opening attempt to completion on the async runtime.
  std::function<OpenResult(const std::filesystem::path& app_data_dir)> open;
  // The steady clock and a wait on it that answers false when an exit request ended it (or came before it: a
  // zero wait asks whether one came). Unset: the steady clock and a plain sleep that no request ends.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<bool(std::chrono::steady_clock::duration)> wait;
  // Ends the process after an exit request; must not return in production.
  std::function<void()> exit;
};

// Runs until the database opens; answers the opened database, or nothing after `quit` or `exit` returned (tests
// only).
std::optional<Opened> run_recovery_loop(const std::filesystem::path& app_data_dir, Lang lang, const LoopHooks& hooks);

// Start Fresh after the user confirmed: a new profile folder, a new salt, the old folder and salt retired.
// Answers the failure detail when nothing was committed.
std::expected<void, std::string> start_fresh(const std::filesystem::path& app_data_dir);

// The operating system's first preferred language, as a locale text.
std::string system_preferred_language();

// The recovery loop of the running program, blocking the calling (main) thread; ends the process on Quit and on
// an exit request, which `wait_unless_exit` watches (false once one came; see LoopHooks::wait).
Opened open_with_recovery(const std::filesystem::path& app_data_dir, Lang lang, const asio::any_io_executor& executor,
                          std::function<bool(std::chrono::steady_clock::duration)> wait_unless_exit);

// Logs the user's quit and ends the process with the status given.
[[noreturn]] void quit(int status);
// Logs that an exit request ended the start-up and ends the process with status 0.
[[noreturn]] void end_on_exit_request();

}  // namespace brimlet::db::recovery
