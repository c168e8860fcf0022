// build_problem_report_archive: one plain-text report (a header of facts, then the newest logs within the budget)
// in the private folder "reports" of the application data, granted to compose windows as an attachment.
#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "app/build_info.h"
#include "commands/mail/attachment_files.h"
#include "commands/mail/compose_grants.h"
#include "commands/problem_report/problem_report.h"
#include "commands/registry.h"
#include "logging/archive.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "logging/setup.h"
#include "platform/folders.h"
#include "rt/blocking.h"
#include "user_files/user_file.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::problem_report";

namespace fs = std::filesystem;
using error::IpcError;

// The address is masked before it is put in a row, so the plain one does not reach the header
// text.
struct ReportAccountRow {
  std::string masked;
  std::string auth_type;
};

// The defaults are what the report prints when the database cannot be read: schema "unknown" and
// no accounts.
struct ReportHeaderFacts {
  std::string schema = "unknown";
  std::vector<ReportAccountRow> accounts;
};

// Has no failure of its own: whatever cannot be read keeps its default, so a broken database,
// which may be the very problem reported, does not stop the report. The two queries are
// independent, and one may fail while the other still fills its part.
asio::awaitable<ReportHeaderFacts> read_report_facts(db::pool::PoolHandle pool) {
  ReportHeaderFacts facts;
  auto conn = co_await pool->acquire();
  if (!conn) co_return facts;
  // MAX over an empty table is NULL, which COALESCE turns into 0; "unknown" therefore means the
  // query failed, not that no migration ran.
  if (auto stmt = conn->get().prepare("SELECT COALESCE(MAX(version), 0) FROM _migrations")) {
    auto row = stmt->step();
    // The result has two levels: the outer one says whether the step worked, the inner one whether
    // it produced a row.
    if (row && *row) facts.schema = std::to_string(stmt->column_int(0));
  }
  if (auto stmt = conn->get().prepare("SELECT email, auth_type FROM accounts ORDER BY created_at")) {
    // Rows gather in a list of their own and are handed over only after a clean end. If the third
    // step fails after two rows, the report counts 0 accounts rather than a wrong 2.
    std::vector<ReportAccountRow> rows;
    bool failed = false;
    while (true) {
      auto row = stmt->step();
      if (!row) {
        failed = true;
        break;
      }
      if (!*row) break;
      rows.push_back(ReportAccountRow{logging::mask_email(stmt->column_text(0)), stmt->column_text(1)});
    }
    if (!failed) facts.accounts = std::move(rows);
  }
  co_return facts;
}

// Looks at TZ first, since it overrides the system zone for this process, then at the link behind
// /etc/localtime. A leading colon is dropped: ":Europe/Berlin" gives "Europe/Berlin".
std::string report_time_zone_name() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') return tz[0] == ':' ? tz + 1 : tz;
  std::error_code ec;
  // When /etc/localtime is a plain file instead of a link, this sets the error and the answer is
  // "unknown".
  auto target = fs::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string text = target.string();
    // 9 is the length of "zoneinfo/": in "/usr/share/zoneinfo/Europe/Berlin" the match is at 11,
    // so the name starts at 20.
    if (auto at = text.find("zoneinfo/"); at != std::string::npos) return text.substr(at + 9);
  }
  return "unknown";
}

// Chosen when the program is built, so it names the architecture of the binary and not what the
// running kernel reports.
const char* report_build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

struct ReportOsFacts {
  std::string name = "Linux";
  std::string version = "unknown";
};

// If uname fails the defaults stay, "Linux" and "unknown". The version is the kernel release, not
// the distribution's.
ReportOsFacts report_os_facts() {
  ReportOsFacts facts;
  struct utsname names {};
  if (::uname(&names) == 0) {  // the machine's name (nodename) is never read
    facts.name = names.sysname;
    facts.version = names.release;
  }
  return facts;
}

// The format must yield at most 63 characters, to fit the buffer with its terminator. The two in
// use give 24 (date, time and offset) and 15 (the file name's stamp).
std::string report_local_stamp(std::time_t now, const char* format) {
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  std::strftime(text, sizeof text, format, &local);
  return text;
}

std::string report_rfc3339_local(std::time_t now) {
  std::string text = report_local_stamp(now, "%Y-%m-%dT%H:%M:%S%z");  // +0900 → +09:00
  // With 24 characters the colon goes in at 22, between the offset's hours and minutes. The size
  // test keeps the subtraction from wrapping on a short text.
  if (text.size() >= 5) text.insert(text.size() - 2, ":");
  return text;
}

// Formats only what it is handed, apart from the build facts and the zone name, and touches no
// database. The caller can thus finish the whole text before any file is opened.
std::string report_header_text(const std::string& locale, const ReportHeaderFacts& facts, const ReportOsFacts& os, std::time_t now) {
  std::string text;
  auto line = [&text](const std::string& value) { text += value + "\n"; };
  line("Brimlet Desktop - Problem Report");
  line("Generated: " + report_rfc3339_local(now));
  line("");
  line("[App]");
  line(fmt::format("Version: {}", app::app_version()));
  line("Env: prod");
  line(fmt::format("Build: {} ({})", app::build_timestamp(), app::git_hash()));
  line("");
  line("[OS]");
  line(fmt::format("Platform: {} {}", os.name, os.version));
  line(fmt::format("Arch: {}", report_build_arch()));
  line("");
  line("[Locale]");
  line("Language: " + locale);
  line("Timezone: " + report_time_zone_name());
  line("");
  line("[Database]");
  line("Migration: " + facts.schema);
  line("Encryption: true");
  line("");
  line("[Accounts]");
  line(fmt::format("Count: {}", facts.accounts.size()));
  // Numbered from 0 in the order the accounts were created, as the query sorted them.
  for (std::size_t i = 0; i < facts.accounts.size(); ++i)
    line(fmt::format("Email[{}]: {} ({})", i, facts.accounts[i].masked, facts.accounts[i].auth_type));
  return text;
}

// The page receives `sections` as log_file_count.
struct BuiltReport {
  fs::path path;
  std::size_t sections = 0;
};

// The reports folder, made private; only the program's own folder: a link or a file in its place is refused,
// never followed, so no other folder is ever changed or written.
std::expected<void, std::string> ensure_reports_folder(const fs::path& folder) {
  std::error_code ec;
  // Only the parents are made this way; the last folder is left to the stricter steps below.
  // Parents that already exist are no error.
  fs::create_directories(folder.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (auto made = mail::make_private_folder(folder); !made) return std::unexpected(made.error());
  // The mode is changed through a descriptor opened without following a link, so it lands on the
  // folder that was opened even if the name is swapped meanwhile. A reports folder that already
  // existed with a wider mode is narrowed to 0700 as well.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int changed = ::fchmod(fd, 0700);
  // Kept before close, which may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (changed != 0) return std::unexpected(std::string(std::strerror(err)));
  return {};
}

// The report is the user's own: 0600 in a 0700 folder, as the logs it copies. Written beside its name and renamed
// over it, so a failed build leaves no half report.
std::expected<BuiltReport, std::string> write_report_file(const fs::path& folder, const fs::path& logs,
                                                          const std::string& header, std::time_t now) {
  if (auto ready = ensure_reports_folder(folder); !ready) {
    return std::unexpected("target dir 생성 실패: " + ready.error());
  }
  // Stamped to the second in local time, such as report-20270301-090000.log. A second build within
  // the same second gets the same name and replaces the first.
  const fs::path path = folder / ("report-" + report_local_stamp(now, "%Y%m%d-%H%M%S") + ".log");
  std::size_t sections = 0;
  bool filled = false;  // a failure after the bytes is the flush's
  // The header goes first, so the facts stand above the logs. `sections` is set only once all
  // slices are copied.
  auto fill_report = [&](int fd) -> std::expected<void, std::string> {
    auto wrote = user_files::write_all(fd, header);
    if (!wrote) return std::unexpected("system_info write 실패: " + wrote.error());
    auto entries = logging::archive::list_log_files(logs);
    if (!entries) return std::unexpected("log_dir 읽기 실패: " + entries.error());
    auto copied = logging::archive::copy_slices(fd, logging::archive::build_with_budget(std::move(*entries)));
    if (!copied) return std::unexpected(copied.error());
    sections = *copied;
    return {};
  };
  std::optional<std::string> step_failed;  // the fill's failures name their own step
  // Notes the outcome on the side, because write_user_file reports failure in an error type of its
  // own. The notes let the lines after the call tell which stage failed.
  const user_files::Fill fill = [&](int fd) -> std::expected<void, std::string> {
    auto done = fill_report(fd);
    if (!done) step_failed = done.error();
    filled = done.has_value();
    return done;
  };
  auto written = user_files::write_user_file(path, fill, 0600, user_files::AtLink::replace);
  if (written) return BuiltReport{path, sections};
  // Three cases: the fill failed and has its own text; the fill succeeded, so what failed came
  // after the bytes; or neither note is set, so the file could not be opened for filling.
  if (step_failed) return std::unexpected(*step_failed);
  if (filled) return std::unexpected("report flush 실패: " + written.error().text);
  return std::unexpected("report 생성 실패: " + written.error().text);
}

// Both folders are settled before the database is read, so a missing one is refused without
// further work. Taking the call and arguments by value keeps them alive across the suspensions.
asio::awaitable<Outcome> build_report_body(CallContext call, Args args) {
  const std::string locale = args.string("locale");
  auto logs = logging::log_dir();
  if (!logs) co_return fail(IpcError::internal_with_detail("problem_report.errors.log_dir_failed", "log folder unknown"));
  auto data = platform::app_data_dir();
  if (!data) {
    logging::warn(kTarget, "[problem_report] 데이터 폴더 확인 실패: {}", data.error());
    co_return fail(IpcError::internal_with_detail("problem_report.errors.target_dir_failed", "the data folder is unknown"));
  }
  const ReportOsFacts os = report_os_facts();
  const ReportHeaderFacts facts = co_await read_report_facts(call.state->pool);
  // One reading of the clock serves both the "Generated" line and the file name, so the two agree.
  const std::time_t now = std::time(nullptr);
  const std::string header = report_header_text(locale, facts, os, now);
  // The closure owns copies of all it needs, so the blocking job does not lean on this coroutine's
  // locals.
  auto work = [folder = *data / "reports", logs = *logs, header, now] { return write_report_file(folder, logs, header, now); };
  auto built = co_await rt::spawn_blocking(std::move(work));
  if (!built) {
    // The step's own text (a file, a system error) stays in the log; the page is told what did not happen.
    logging::warn(kTarget, "[problem_report] report 생성 실패: {}", built.error());
    co_return fail(IpcError::internal_with_detail("problem_report.errors.build_failed", "the report could not be written"));
  }
  std::error_code ec;
  const auto size = fs::file_size(built->path, ec);
  // Granted only after a successful build, for this one file and not the folder. Without it
  // compose windows could not attach the report.
  mail::grant_compose_paths(built->path);
  nlohmann::ordered_json info;
  info["local_path"] = built->path.string();
  info["filename"] = built->path.filename().string();
  // A size that cannot be read is sent as 0 and does not fail the command, since the report itself
  // is already written.
  info["size"] = ec ? 0 : size;
  info["log_file_count"] = built->sections;
  info["os_label"] = fmt::format("{} {} ({})", os.name, os.version, report_build_arch());
  co_return info;
}

}  // namespace

void register_problem_report_archive(Registry& registry) {
  // build_report_body uses call.state without a test of its own, so Needs::state must stay.
  registry.add_async("build_problem_report_archive", {required("locale", ArgType::line)}, build_report_body, Needs::state);
}

}  // namespace brimlet::commands
