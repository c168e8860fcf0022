// Showing a file in the file manager: texts that could reach the opener as an option or a second argument are
// refused before anything starts, a missing path is its own answer, and a real one opens its enclosing folder.
#include <sys/stat.h>

#include <fstream>

#include "platform/opener.h"
#include "support/eventually.h"
#include "unit/windows/windows_fixture.h"

namespace brimlet::test {
namespace {

namespace fs = std::filesystem;

class Reveal : public WindowsTest {
 protected:
  // The real opener is replaced by a shell script that appends one line per run: the argument
  // count, a bar and the first argument. Opening /tmp/a with one argument would give "1|/tmp/a".
  Reveal() {
    record = dir.path() / "opened.txt";
    const fs::path opener = dir.path() / "opener";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" << record.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);
    platform::set_opener_program(opener);
  }
  // The opener program is a process-wide setting, and the script disappears with the temporary
  // directory, so the default has to be put back.
  ~Reveal() override { platform::set_opener_program(platform::kDefaultOpener); }

  // A missing record file reads as "", so an empty result means the opener has not written
  // anything yet.
  std::string opened() const {
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path record;
};

TEST_F(Reveal, RefusedTextsStartNothing) {
  const fs::path real = dir.path() / "report.log";
  std::ofstream(real) << "x";
  struct Case {
    std::string path;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"", "VALIDATION", "error.file.reveal_failed"},
      {"relative/report.log", "VALIDATION", "error.file.reveal_failed"},
      {"-x", "VALIDATION", "error.file.reveal_failed"},
      {"--help", "VALIDATION", "error.file.reveal_failed"},
      {real.string() + "\" --x \"", "VALIDATION", "error.file.reveal_failed"},
      {"\"" + real.string() + "\"", "VALIDATION", "error.file.reveal_failed"},
      {(dir.path() / "missing.log").string(), "NOT_FOUND", "error.file.reveal_not_found"},
  };
  for (const auto& c : cases) {
    auto answer = call("reveal_in_file_manager", {{"path", c.path}});
    EXPECT_EQ(error_of(answer), (std::pair{c.code, c.message})) << c.path;
  }
  // The opener writes its record from a process of its own. Checking at once could miss a late
  // start, so the test waits before it takes silence as proof.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(opened(), "");
}

TEST_F(Reveal, ARealPathOpensItsEnclosingFolderAsOneArgument) {
  // The space, semicolon and dollar sign would split or expand if the path went through a shell.
  // The count of 1 below shows that it did not.
  const fs::path folder = dir.path() / "with space; and $x";
  fs::create_directories(folder);
  const fs::path real = folder / "report.log";
  std::ofstream(real) << "x";
  auto answer = call("reveal_in_file_manager", {{"path", real.string()}});
  ASSERT_TRUE(answer) << answer.error().value.dump();
  EXPECT_TRUE(answer->is_null());
  // The command can answer before the script has written its line, so the record is polled.
  EXPECT_TRUE(testing_support::poll_until([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), "1|" + folder.string() + "\n");

  // An opener that cannot be started shares its message with the refused texts, but its code is
  // INTERNAL.
  platform::set_opener_program(dir.path() / "no-such-opener");
  auto failed = call("reveal_in_file_manager", {{"path", real.string()}});
  EXPECT_EQ(error_of(failed), (std::pair<std::string, std::string>{"INTERNAL", "error.file.reveal_failed"}));
}

TEST_F(Reveal, TheSupportAddressIsTheBuildsOwn) {
  auto answer = call("get_problem_report_email", nlohmann::json::object());
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->is_string());
  EXPECT_NE(answer->get<std::string>().find('@'), std::string::npos);
}

}  // namespace
}  // namespace brimlet::test
