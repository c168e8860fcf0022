/*
 * Keeps trying to open the database at start-up and, after each failure, asks the user what to do
 * next. The loop makes an attempt through its hooks, shows an alert built from the failure kind,
 * and turns the button index into a retry, a quit or a fresh start. A fresh start asks for
 * confirmation with the size of the old data, then creates a new profile folder and commits it by
 * saving a config that names it; the next attempt reads that config. Nothing is handed over in
 * memory between the two: the saved config is the link.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fmt/core.h>
#include <thread>

#include "config/files.h"
#include "db/recovery.h"
#include "logging/log.h"

namespace brimlet::db::recovery {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::db::recovery";
namespace fs = std::filesystem;

// Local time as eight date digits, a hyphen and six time digits, 15 characters in all. It is not
// unique: two calls in one second, or a clock set back, give the same text, so start_fresh adds a
// suffix on a clash.
std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Sums four entries of the data folder. One that does not exist adds 0, but one that cannot be
// measured makes the whole answer nullopt, so the dialog says the size is unknown instead of
// showing a total that is too small.
std::optional<std::uint64_t> existing_data_size(const fs::path& root) {
  std::uint64_t total = 0;
  for (const char* name : {"brimlet.db", "brimlet.db-wal", "attachments", "pending_append"}) {
    auto size = data_size::walk(root / name);
    if (!size) return std::nullopt;
    total += *size;
  }
  return total;
}

// Shows the confirmation; true when the user chose to start fresh.
bool confirmed(const fs::path& data_root, Lang lang, const LoopHooks& hooks) {
  const auto& t = texts(lang);
  const auto path = data_root.string();
  const auto size = size_text(existing_data_size(data_root), lang);
  auto f = [&](std::string_view text) { return fill(text, path, size); };
  std::string body = std::string(t.confirm_question) + "\n\n" + f(t.confirm_location) + "\n" + f(t.confirm_size) +
                     "\n\n" + f(t.confirm_redownload) + "\n" + f(t.confirm_unrecoverable) + "\n" +
                     f(t.confirm_no_guarantee) + "\n\n" + f(t.confirm_readd_accounts);
  auto answer = hooks.alert(Alert{false, std::string(t.confirm_title), body,
                                  {std::string(t.confirm_button_fresh), std::string(t.confirm_button_cancel)}, true});
  // Index 0 is the fresh button; every other answer counts as cancel, so an unexpected index never
  // starts a new profile.
  if (answer != 0) {
    logging::info(kTarget, "[db-recovery] 새로 시작 취소");
    return false;
  }
  return true;
}

}  // namespace

namespace data_size {
// Adds up file lengths, not disk blocks. A symbolic link counts with its own length, and a
// directory adds what is inside it but nothing for itself. An entry that vanishes after being
// listed counts as 0, because the recursive call meets ENOENT.
std::expected<std::uint64_t, int> walk(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(errno);
  }
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return std::unexpected(ec.value());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec.value());
    auto sub = walk(it->path());
    if (!sub) return sub;
    total += *sub;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check. Without this one a partial total would pass as complete.
  if (ec) return std::unexpected(ec.value());
  return total;
}
}  // namespace data_size

std::string size_text(std::optional<std::uint64_t> bytes, Lang lang) {
  if (!bytes) return std::string(texts(lang).size_unknown);
  if (*bytes < 1024) return std::to_string(*bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(*bytes) / 1024.0;
  int unit = 0;
  // 1536 bytes start as 1.5 and stay in KB. The unit index stops at 3, so larger values keep
  // growing in TB instead of running past the array.
  while (value >= 1024.0 && unit < 3) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

const char* choice_name(Choice choice) {
  switch (choice) {
    case Choice::Retry: return "Retry";
    case Choice::Fresh: return "Fresh";
    case Choice::Quit: return "Quit";
  }
  return "Quit";
}

// The order matters: the folder exists before the config names it, and the save is the commit
// point. A failure before that leaves the config pointing at the old data, at worst with an unused
// empty folder under profiles.
std::expected<void, std::string> start_fresh(const fs::path& app_data_dir) {
  const auto stamp = local_stamp();
  auto candidates = config::ConfigCandidates::read(app_data_dir);
  const auto profiles = app_data_dir / "profiles";
  if (auto made = config::create_private_dirs(profiles); !made) {
    return std::unexpected("profiles 생성 " + config::io_kind_name(made.error()));
  }
  std::string name;
  // mkdir both tests and claims the name, so an existing folder is never reused. On a clash the
  // stamp gets "-2", "-3" and so on up to "-99"; an error other than EEXIST ends the search at
  // once.
  for (int n = 1; n <= 99; ++n) {
    auto candidate = n == 1 ? stamp : stamp + "-" + std::to_string(n);
    if (::mkdir((profiles / candidate).c_str(), 0700) == 0) {
      name = candidate;
      break;
    }
    if (errno != EEXIST) return std::unexpected("프로필 폴더 생성 " + config::io_kind_name(errno));
  }
  if (name.empty()) return std::unexpected(std::string("프로필 이름 소진"));
  for (const auto& dir : {profiles, app_data_dir}) {
    if (auto synced = config::sync_parent_directory(dir); !synced) return std::unexpected(synced.error());
  }
  logging::info(kTarget, "[db-recovery] 새로 시작 — 새 data 폴더 {}", (profiles / name).string());
  auto document = candidates.active_or_default();
  // Must keep the form open_database accepts: "profiles/" followed by one path component. The
  // other settings of the document are carried over.
  document.data_dir = "profiles/" + name;
  document.db_encryption.enabled = true;
  document.db_encryption.kdf_salt = encryption::generate_salt();
  auto saved = config::save_preserving(document, app_data_dir, candidates);
  if (saved) {
    logging::info(kTarget, "[db-recovery] 새로 시작 commit 완료");
    return {};
  }
  // The new config is already in effect here, so this counts as success. Reporting failure would
  // tell the user nothing changed while the next attempt opens the new folder.
  if (saved.error().committed()) {
    logging::warn(kTarget, "[db-recovery] 새로 시작 commit 됨, 후속 저장 실패: {}", saved.error().text());
    return {};
  }
  logging::warn(kTarget, "[db-recovery] 새로 시작 commit 안 됨: {}", saved.error().text());
  return std::unexpected(saved.error().text());
}

std::optional<Opened> run_recovery_loop(const fs::path& app_data_dir, Lang lang, const LoopHooks& hooks) {
  using Steady = std::chrono::steady_clock;
  const auto& t = texts(lang);
  auto now = [&] { return hooks.now ? hooks.now() : Steady::now(); };
  // Waits until `due` (none: not at all); false when an exit request came, which a zero wait still asks.
  auto wait_until = [&](std::optional<Steady::time_point> due) {
    // A due time already past gives zero, not a negative wait: if the alert stayed open for five
    // seconds and the spacing was one, the next attempt starts at once.
    const auto left = due ? std::max(Steady::duration::zero(), *due - now()) : Steady::duration::zero();
    if (hooks.wait) return hooks.wait(left);
    std::this_thread::sleep_for(left);
    return true;
  };
  std::optional<Steady::time_point> next_attempt;
  Steady::duration spacing = kFirstRetrySpacing;
  while (true) {
    if (!wait_until(next_attempt)) {
      hooks.exit();
      return std::nullopt;
    }
    const auto started = now();
    auto result = hooks.open(app_data_dir);
    if (result) return std::move(*result);
    // Counted from the start of the attempt, so a slow attempt uses up its own spacing. Repeated
    // failures give 1, 2, 4, 8 and then 8 seconds.
    next_attempt = started + spacing;
    spacing = std::min<Steady::duration>(spacing * 2, kLongestRetrySpacing);
    // A request that came during the attempt ends the start-up before an alert asks the user anything.
    if (!wait_until(std::nullopt)) {
      hooks.exit();
      return std::nullopt;
    }
    const auto& failure = result.error();
    const auto root = failure.data_root.string();
    // The button order fixes the meaning of the index: 0 retry, 1 quit, and 2 fresh, which is
    // added only for an unreadable database.
    Alert main{true, std::string(t.title), {}, {std::string(t.button_retry), std::string(t.button_quit)}, true};
    switch (failure.kind) {
      case FailureKind::Unreadable:
        main.body = t.body_unreadable;
        main.buttons.emplace_back(t.button_fresh);
        break;
      case FailureKind::KeyUnavailable: main.body = t.body_key_unavailable; break;
      case FailureKind::OpenFailed: main.body = fill(t.body_open_failed, root, ""); break;
    }
    auto index = hooks.alert(main);
    // An index outside the known ones means Quit.
    Choice choice = index == 0 ? Choice::Retry : index == 2 ? Choice::Fresh : Choice::Quit;
    logging::info(kTarget, "[db-recovery] 사용자 선택 {} ({})", choice_name(choice), kind_name(failure.kind));
    if (choice == Choice::Quit) {
      hooks.quit();
      return std::nullopt;
    }
    // A cancelled confirmation or a failed fresh start falls through to the top of the loop and
    // leads to another attempt, still held to the spacing.
    if (choice == Choice::Fresh && confirmed(failure.data_root, lang, hooks)) {
      if (auto fresh = start_fresh(app_data_dir); !fresh) {
        logging::warn(kTarget, "[db-recovery] 새로 시작 실패: {}", fresh.error());
        hooks.alert(Alert{true, std::string(t.title), std::string(t.fresh_failed), {std::string(t.button_ok)}, false});
      } else {
        // The next attempt opens the new, empty folder: not a repeat of the failure, so it need not wait.
        next_attempt.reset();
        spacing = kFirstRetrySpacing;
      }
    }
  }
}

// _Exit runs no destructors or atexit handlers and need not flush stdio, so both streams are
// flushed by hand to keep the last log lines.
void quit(int status) {
  logging::info(kTarget, "[db-recovery] 사용자 종료 — 부팅 중단");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void end_on_exit_request() {
  logging::info(kTarget, "[db-recovery] 종료 요청 수신 — 부팅 중단");
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace brimlet::db::recovery
