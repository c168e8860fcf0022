// The line layout, the two outputs, the level filter as applied, rotation at 1 MiB to dated names,
// and serialised writes from many threads.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.h"
#include "logging/setup.h"
#include "support/descriptor_exhaustion.h"

namespace brimlet::logging {
namespace {

namespace fs = std::filesystem;

// The target sits under the brimlet_desktop_lib prefix, so the level given through kLogVariable
// applies to it, unlike libical or other::crate in the filter tests.
constexpr const char* kTarget = "brimlet_desktop_lib::logging::test";

// Owns a fresh directory and removes it with its contents on destruction, so files left by one
// test cannot change another test's file counts.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "brimlet-log-XXXXXX").string();
    // mkdtemp overwrites the trailing X characters in place, which is why the pattern is a mutable
    // string and not a literal.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would terminate the process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Builds a lookup that answers for kLogVariable alone, so the environment of the machine running
// the tests cannot shift the levels. The value is captured by copy because the lookup outlives
// this call inside InstallOptions.
EnvLookup env_of(std::optional<std::string> brimlet_log) {
  return [brimlet_log](const char* name) -> std::optional<std::string> {
    if (std::string(name) == kLogVariable) return brimlet_log;
    return std::nullopt;
  };
}

// Installs with standard output off and returns install's result, where nullopt means success. A
// small max lets a test force rotation with a few short records.
std::optional<std::string> quiet_install(const fs::path& dir, std::optional<std::string> brimlet_log = {},
                                         std::uint64_t max = kMaxFileSize) {
  InstallOptions options;
  options.dir = dir;
  options.env = env_of(std::move(brimlet_log));
  options.to_stdout = false;
  options.max_file_size = max;
  return install(std::move(options));
}

// getline drops the newline and yields no extra element after a final one, so the vector's size is
// the number of records. A file that cannot be opened gives an empty vector.
std::vector<std::string> read_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Tests address the groups by number: 1 to 7 are the date and time down to milliseconds, 8 to 10
// the offset's sign, hours and minutes, 11 the level, 12 the target, 13 the message. The dot
// matches neither a raw newline nor a carriage return, so an unescaped one makes the match fail.
const std::regex kLine(
    R"(^\[(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})([+-])(\d{2}):(\d{2})\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[([^\]]*)\] (.*)$)");

// The installed log is shared by the whole process, so TearDown must take it down or the next test
// inherits it. TearDown runs before temp_ is destroyed, which means the log is uninstalled before
// its folder is deleted.
class LogOutput : public ::testing::Test {
 protected:
  void TearDown() override { uninstall(); }
  TempFolder temp_;
};

TEST_F(LogOutput, LineLayoutParsesAndTheMessageIsRedacted) {
  // None of the three nested folders exists yet, so install has to create the whole chain; the
  // last one must end up with mode 0700.
  fs::path dir = temp_.path() / "state" / "brimlet" / "logs";
  ASSERT_EQ(quiet_install(dir), std::nullopt);
  ASSERT_EQ(log_dir(), dir);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // The clock is read on both sides of the call, so the parsed stamp can be checked against a
  // window rather than an exact time.
  auto before = std::chrono::system_clock::now();
  info(kTarget, "[test] 로그인 실패: {} Bearer {}", "john.doe@example.com", "tok123");
  auto after = std::chrono::system_clock::now();

  auto lines = read_lines(dir / "brimlet.log");
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[11], "INFO");
  EXPECT_EQ(m[12], kTarget);
  EXPECT_EQ(m[13], "[test] 로그인 실패: j***@example.com Bearer <REDACTED>");

  // The time stamp is local time with the local offset, within the call's window.
  std::tm local{};
  // tm counts years from 1900 and months from 0, so 2026-03 becomes 126 and 2.
  local.tm_year = std::stoi(m[1]) - 1900;
  local.tm_mon = std::stoi(m[2]) - 1;
  local.tm_mday = std::stoi(m[3]);
  local.tm_hour = std::stoi(m[4]);
  local.tm_min = std::stoi(m[5]);
  local.tm_sec = std::stoi(m[6]);
  // A negative value makes mktime work out for itself whether daylight saving time applies; 0
  // would put summer stamps an hour off in zones that have it.
  local.tm_isdst = -1;
  std::time_t t = std::mktime(&local);
  std::tm check{};
  ::localtime_r(&t, &check);
  // tm_gmtoff is in seconds east of UTC, so "+09:00" must give 32400 and "-05:00" must give
  // -18000.
  long offset = (m[8] == "-" ? -1 : 1) * (std::stol(m[9]) * 3600 + std::stol(m[10]) * 60);
  EXPECT_EQ(offset, check.tm_gmtoff);
  auto stamp = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(std::stoi(m[7]));
  // The stamp is cut to whole milliseconds and can lie just under 1 ms before the first clock
  // reading, hence the floor. The upper bound needs no rounding, since cutting only moves the
  // stamp back.
  EXPECT_GE(stamp, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(stamp, after);
}

// Formats one fixed instant under three zones through the pure formatting functions, so no log is
// installed. TZ is process-wide and has to be put back at the end.
TEST(LogFormat, TimestampInAFixedZone) {
  const char* old = std::getenv("TZ");
  // setenv may invalidate the pointer from getenv, so the text is copied first; afterwards the
  // pointer only tells whether TZ was set.
  std::string saved = old ? old : "";
  auto when = std::chrono::system_clock::from_time_t(1772324102) + std::chrono::milliseconds(123);  // 2026-03-01
  ::setenv("TZ", "KST-9", 1);
  ::tzset();
  // POSIX zone strings count hours west of UTC, so "KST-9" lies nine hours ahead: 00:15:02 UTC
  // becomes 09:15:02.
  EXPECT_EQ(format_timestamp(when), "2026-03-01T09:15:02.123+09:00");
  EXPECT_EQ(rotated_file_name(when), "brimlet_2026-03-01_09-15-02.log");
  EXPECT_EQ(rotated_file_name(when, 2), "brimlet_2026-03-01_09-15-02_2.log");
  EXPECT_EQ(format_line(when, Level::warn, "brimlet_desktop_lib::db::recovery", "[db] 복구"),
            "[2026-03-01T09:15:02.123+09:00][WARN][brimlet_desktop_lib::db::recovery] [db] 복구");
  ::setenv("TZ", "EST5", 1);
  ::tzset();
  // Five hours behind UTC crosses midnight, and as 2026 is no leap year the date falls back to 28
  // February.
  EXPECT_EQ(format_timestamp(when), "2026-02-28T19:15:02.123-05:00");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(format_timestamp(when), "2026-03-01T00:15:02.123+00:00");
  // A TZ that was unset must be unset again, because an empty value is not the same as no
  // variable.
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(LogOutput, DefaultLevelsWithNeitherVariableSet) {
  ASSERT_EQ(quiet_install(temp_.path()), std::nullopt);
  EXPECT_EQ(program_level(), Level::info);
  info(kTarget, "info line");
  debug(kTarget, "debug line");
  warn("libical", "parser warning");
  error("libical", "parser error");
  debug("other::crate", "other debug");
  auto lines = read_lines(temp_.path() / "brimlet.log");
  // Two of the five records pass. The program target stops at info, libical lets the error through
  // but not the warning, and debug from another target is dropped.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[INFO][brimlet_desktop_lib::logging::test] info line"), std::string::npos);
  EXPECT_NE(lines[1].find("[ERROR][libical] parser error"), std::string::npos);
}

// With trace asked for, the program target logs its trace record, while other::crate still stops
// at info and libical still drops debug.
TEST_F(LogOutput, BrimletLogAppliesToTheProgramTargetsOnly) {
  ASSERT_EQ(quiet_install(temp_.path(), "trace"), std::nullopt);
  EXPECT_EQ(program_level(), Level::trace);
  trace(kTarget, "trace line");
  debug("other::crate", "other debug");
  info("other::crate", "other info");
  debug("libical", "parser debug");
  auto lines = read_lines(temp_.path() / "brimlet.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[TRACE][brimlet_desktop_lib::logging::test] trace line"), std::string::npos);
  EXPECT_NE(lines[1].find("[INFO][other::crate] other info"), std::string::npos);
}

TEST_F(LogOutput, RecordsBeforeInstallGoToStandardErrorRedacted) {
  // Makes the uninstalled state explicit instead of relying on the previous test; TearDown calls
  // uninstall a second time, so a repeated call has to be harmless.
  uninstall();
  EXPECT_EQ(log_dir(), std::nullopt);
  ::testing::internal::CaptureStderr();
  info(kTarget, "[boot] token Bearer abc.def for a@b.example");
  std::string captured = ::testing::internal::GetCapturedStderr();
  std::smatch m;
  // The capture ends with a newline that kLine would not match, so the line is cut out before
  // matching.
  std::string line = captured.substr(0, captured.find('\n'));
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << captured;
  EXPECT_EQ(m[13], "[boot] token Bearer <REDACTED> for a***@b.example");
}

TEST_F(LogOutput, StandardOutputGetsTheSameLines) {
  // Built by hand instead of through quiet_install, because this test depends on to_stdout being
  // on by default.
  InstallOptions options;
  options.dir = temp_.path();
  options.env = env_of(std::nullopt);
  ASSERT_EQ(install(std::move(options)), std::nullopt);
  ::testing::internal::CaptureStdout();
  info(kTarget, "both outputs");
  std::string captured = ::testing::internal::GetCapturedStdout();
  auto lines = read_lines(temp_.path() / "brimlet.log");
  ASSERT_EQ(lines.size(), 1u);
  // read_lines strips the newline, so it is added back before comparing the outputs byte for byte.
  EXPECT_EQ(captured, lines[0] + "\n");
}

TEST_F(LogOutput, RotationAtOneMebibyteKeepsTheFullFileUnderItsDatedName) {
  ASSERT_EQ(quiet_install(temp_.path()), std::nullopt);
  // A record takes 1046 bytes: 74 for stamp, level, target and space, 971 for the message, 1 for
  // the newline. At 1 MiB (1048576 bytes) 1002 records fit, 1048092 bytes in all, and the
  // remaining 198 open the next file, so exactly one rotation happens.
  const std::string padding(960, 'x');
  const int count = 1200;  // about 1.2 MB of lines
  auto started = std::chrono::system_clock::now();
  for (int i = 0; i < count; ++i) info(kTarget, "line {:05} {}", i, padding);
  auto finished = std::chrono::system_clock::now();

  std::vector<fs::path> rotated;
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    if (entry.path().filename() != "brimlet.log") rotated.push_back(entry.path());
  }
  ASSERT_EQ(rotated.size(), 1u);
  const std::regex name(R"(brimlet_(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})-(\d{2})\.log)");
  std::smatch m;
  std::string file_name = rotated[0].filename().string();
  ASSERT_TRUE(std::regex_match(file_name, m, name)) << file_name;
  // The name is the local time of the rotation.
  std::set<std::string> allowed;
  // Collects the name for each second the loop could have rotated in. Flooring the start includes
  // the second that was already running.
  for (auto t = std::chrono::floor<std::chrono::seconds>(started); t <= finished; t += std::chrono::seconds(1)) {
    allowed.insert(rotated_file_name(t));
  }
  EXPECT_TRUE(allowed.count(file_name)) << file_name;

  auto full_size = fs::file_size(rotated[0]);
  EXPECT_LE(full_size, kMaxFileSize);
  // The slack of 1100 bytes is a little more than one record, so this fails if the file was
  // rotated while another record still fitted.
  EXPECT_GT(full_size, kMaxFileSize - 1100);
  auto full = read_lines(rotated[0]);
  auto fresh = read_lines(temp_.path() / "brimlet.log");
  ASSERT_FALSE(full.empty());
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(full.size() + fresh.size(), static_cast<std::size_t>(count));
  // The next line after the full file's last one opens the fresh brimlet.log.
  EXPECT_NE(full.back().find(fmt::format("line {:05} ", full.size() - 1)), std::string::npos);
  // Numbering starts at 0, so the full file's line count is also the number of the next record:
  // 1002 lines hold 00000 to 01001 and the fresh file opens with 01002.
  EXPECT_NE(fresh.front().find(fmt::format("line {:05} ", full.size())), std::string::npos);
}

TEST_F(LogOutput, RotationsInTheSameSecondNeverOverwriteAKeptFile) {
  // A record is 234 bytes, so one fits in 300 and two (468) do not. Sixty records therefore cause
  // 59 rotations, far more than the seconds that pass, and names must differ by more than the
  // time.
  ASSERT_EQ(quiet_install(temp_.path(), std::nullopt, 300), std::nullopt);
  const int count = 60;
  for (int i = 0; i < count; ++i) info(kTarget, "line {:03} {}", i, std::string(150, 'y'));
  std::size_t lines = 0;
  std::size_t files = 0;
  std::set<int> seen;
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    ++files;
    for (const auto& line : read_lines(entry.path())) {
      ++lines;
      // "] line " is 7 characters long, so the offset lands on the first of the three digits.
      seen.insert(std::stoi(line.substr(line.find("] line ") + 7, 3)));
    }
  }
  EXPECT_EQ(files, static_cast<std::size_t>(count));  // each line filled a file of its own
  EXPECT_EQ(lines, static_cast<std::size_t>(count));
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

TEST_F(LogOutput, AnExistingFileIsContinuedAndCountsTowardsTheLimit) {
  {
    // The inner block closes and flushes the stream, so the 251 bytes are on disk before install
    // looks at the file.
    std::ofstream old(temp_.path() / "brimlet.log");
    old << std::string(250, 'o') << "\n";
  }
  ASSERT_EQ(quiet_install(temp_.path(), std::nullopt, 300), std::nullopt);
  // This record takes 175 bytes. Added to the 251 already there it makes 426, over the limit of
  // 300, so the old file is moved aside first. Were the old size ignored, 175 would fit and there
  // would be one file.
  info(kTarget, "{}", std::string(100, 'n'));
  std::size_t files = std::distance(fs::directory_iterator(temp_.path()), fs::directory_iterator());
  EXPECT_EQ(files, 2u);
  EXPECT_EQ(read_lines(temp_.path() / "brimlet.log").size(), 1u);
}

TEST_F(LogOutput, WritesFromManyThreadsAreWholeLines) {
  ASSERT_EQ(quiet_install(temp_.path()), std::nullopt);
  const int threads = 8;
  const int per_thread = 400;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    // t is copied so each thread keeps its own number; per_thread is a constant expression and
    // needs no capture.
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) info(kTarget, "thread {} line {} user{}@example.com", t, i, i);
    });
  }
  for (auto& thread : pool) thread.join();
  std::vector<std::string> all;
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    auto lines = read_lines(entry.path());
    all.insert(all.end(), lines.begin(), lines.end());
  }
  // A lost record lowers this count of 3200, and a record torn by another thread fails one of the
  // two patterns below.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
  const std::regex body(R"(thread \d line \d+ u\*\*\*@example\.com)");
  for (const auto& line : all) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    std::string message = m[13];
    EXPECT_TRUE(std::regex_match(message, body)) << line;
  }
}

TEST_F(LogOutput, ControlCharactersAreEscapedSoThatNoLineCanBeForgedAndARecordIsBounded) {
  ASSERT_EQ(quiet_install(temp_.path()), std::nullopt);
  // Has the full shape of a genuine record, so if the newline before it were written raw, the file
  // would hold a fifth, believable line.
  const std::string forged = "[2026-01-01T00:00:00.000+00:00][ERROR][brimlet_desktop_lib::app] forged";
  info(kTarget, "key={}", "k\n" + forged);
  // The literal is split because a hex escape takes in as many hex digits as follow: "\x01e" would
  // be one character. The byte groups c2 85 and e2 80 a8 are U+0085 and U+2028, line breaks to
  // some readers.
  info(kTarget, "value={}", std::string("a\rb\tc\x1b[31md\x7f\x01" "e\xc2\x85" "f\xe2\x80\xa8" "g"));
  info(kTarget, "plain 한국어 text");
  // 8 MiB is 8388608 bytes, and "huge=" adds 5, which gives the 8388613 in the expected suffix.
  // Those 5 bytes also count towards kMaxMessageBytes, so 5 fewer h's are kept.
  info(kTarget, "huge={}", std::string(8 * 1024 * 1024, 'h'));
  auto lines = read_lines(temp_.path() / "brimlet.log");
  ASSERT_EQ(lines.size(), 4u);
  // Outside text logged whole is still cut to a bounded record.
  EXPECT_TRUE(lines[3].ends_with("] huge=" + std::string(kMaxMessageBytes - 5, 'h') + "…(8388613 bytes)"))
      << lines[3].substr(0, 200);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, kLine)) << line;
  // The forged text stays readable but follows a two-character \n escape inside the first record.
  EXPECT_TRUE(lines[0].ends_with("] key=k\\n" + forged)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(R"(] value=a\rb\tc\x1b[31md\x7f\x01e\u0085f\u2028g)")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("] plain 한국어 text")) << lines[2];
}

TEST_F(LogOutput, RotationGoesOnWhenTheProcessIsOutOfFileDescriptors) {
  const std::uint64_t limit = 4096;
  ASSERT_EQ(quiet_install(temp_.path(), std::nullopt, limit), std::nullopt);
  const int count = 80;
  {
    // The block ends the exhaustion before the checks, since listing the folder and reading its
    // files need descriptors again.
    testing::DescriptorExhaustion exhaustion;
    // Without this check the test could pass with descriptors still free, proving nothing.
    ASSERT_TRUE(exhaustion.exhausted());
    // A record is 334 bytes, so 12 fit in 4096 and 80 records need about 7 files. The check below
    // asks for at least 5.
    for (int i = 0; i < count; ++i) info(kTarget, "line {:03} {}", i, std::string(250, 'f'));
  }
  std::size_t files = 0;
  std::set<int> seen;
  for (const auto& entry : fs::directory_iterator(temp_.path())) {
    ++files;
    // A rotation that moved the file aside and could not open the next one kept writing to the dated file.
    EXPECT_LE(fs::file_size(entry.path()), limit) << entry.path();
    for (const auto& line : read_lines(entry.path())) seen.insert(std::stoi(line.substr(line.find("] line ") + 7, 3)));
  }
  EXPECT_GE(files, 5u);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(count));
}

TEST_F(LogOutput, AFolderThatCannotBeMadeIsReported) {
  fs::path blocker = temp_.path() / "file";
  // The temporary stream closes at the end of the statement, leaving a regular file; no folder can
  // be created beneath one.
  std::ofstream(blocker) << "x";
  auto error = quiet_install(blocker / "logs");
  ASSERT_TRUE(error.has_value());
  info(kTarget, "still fine");  // standard output only (turned off here): nothing breaks
  // The requested folder is still reported although it could not be made.
  EXPECT_EQ(log_dir(), blocker / "logs");
}

}  // namespace
}  // namespace brimlet::logging
