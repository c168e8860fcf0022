// The one writer of the user's files: a planted link, folder or pipe at the target is refused and what it points
// to stays as it was; a regular file is replaced whole and keeps its permissions; a process killed at any moment
// of a write leaves the old file or the new one whole, never a mix or a half.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "support/test_child.h"
#include "unit/mail_files/file_text.h"
#include "user_files/user_file.h"

namespace brimlet::user_files {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) { return brimlet::testing::file_text(p); }
void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// Sorted because a directory iterator promises no order. Names with a leading dot are listed too,
// so a temporary file left behind shows up in the comparisons.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class UserFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep the folders of tests running side by side apart, the
    // spawned writer's included.
    root = fs::temp_directory_path() / ("brimlet-user-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier run under the same name would spoil the exact listings below.
    fs::remove_all(root);
    fs::create_directories(root / "picked");
    fs::create_directories(root / "outside" / "folder");
    // Everything under "outside" is there to be pointed at by links. A write that follows a link
    // would change one of these entries or add a new one.
    put(root / "outside" / "id_rsa", "the key");
    put(root / "outside" / "folder" / "kept", "kept");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(UserFile, APlantedLinkFolderOrPipeIsRefusedAndWhatItNamesStaysAsItWas) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> plant;
  };
  const fs::path outside = root / "outside";
  // The dangling link is the case a plain exists() test misses, since exists() follows the link
  // and reports nothing there; a write through it would create the file outside. The pipe matters
  // because opening one for writing normally blocks until a reader comes.
  const std::vector<Case> cases{
      {"link to a file outside", [&](const fs::path& at) { fs::create_symlink(outside / "id_rsa", at); }},
      {"link to a folder", [&](const fs::path& at) { fs::create_directory_symlink(outside / "folder", at); }},
      {"dangling link", [&](const fs::path& at) { fs::create_symlink(outside / "made-by-the-save", at); }},
      {"folder", [&](const fs::path& at) { fs::create_directory(at); }},
      {"pipe", [&](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = root / "picked" / "save.out";
    // On a link, remove_all deletes the link itself and not what it points to, so the entries
    // outside survive from case to case.
    fs::remove_all(target);
    c.plant(target);
    // symlink_status looks at the entry itself. status() would follow the link and report the type
    // of its target.
    const auto before = fs::symlink_status(target).type();
    auto written = write_user_file(target, std::string_view("the sender's message"));
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().refused) << written.error().text;
    EXPECT_EQ(fs::symlink_status(target).type(), before);
    EXPECT_EQ(read_text(outside / "id_rsa"), "the key");
    EXPECT_EQ(names_in(outside / "folder"), std::vector<std::string>{"kept"});
    EXPECT_FALSE(fs::exists(outside / "made-by-the-save"));
    EXPECT_EQ(names_in(root / "picked"), std::vector<std::string>{"save.out"}) << "no temporary file is left";

    // The staged form checks again at the rename: a link planted after the bytes were written is refused too.
    fs::remove_all(target);
    // The target name is free when staging begins. The fill then plants the entry while the
    // temporary file is being written, so a check made only at the start would not notice it.
    const Fill fill = [&](int fd) {
      c.plant(target);
      return write_all(fd, "late");
    };
    auto staged = StagedFile::write(root / "picked", "save.out", fill, 0666);
    ASSERT_TRUE(staged);
    auto late = staged->replace("save.out");
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().refused);
    EXPECT_EQ(read_text(outside / "id_rsa"), "the key");
    EXPECT_EQ(names_in(outside / "folder"), std::vector<std::string>{"kept"});
  }
  // Looked at after the loop, when each staged file of the cases has gone out of scope. What
  // remains is the entry planted last.
  const auto names = names_in(root / "picked");
  EXPECT_EQ(names, std::vector<std::string>{"save.out"}) << "a refused staged file is removed";
}

TEST_F(UserFile, InTheProgramsOwnFolderALinkIsReplacedNotFollowed) {
  const fs::path target = root / "picked" / "original.eml";
  fs::create_symlink(root / "outside" / "id_rsa", target);
  // With AtLink::replace the new file takes the link's own name in the folder. The key outside is
  // not opened, as its unchanged text shows.
  ASSERT_TRUE(write_user_file(target, std::string_view("own copy"), 0600, AtLink::replace));
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_text(target), "own copy");
  EXPECT_EQ(read_text(root / "outside" / "id_rsa"), "the key");
  fs::remove(target);
  // The replace mode loosens the rule for links only; a folder at the target is refused as before.
  fs::create_directory(target);
  auto folder = write_user_file(target, std::string_view("own copy"), 0600, AtLink::replace);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().refused);
}

TEST_F(UserFile, ARegularFileIsReplacedWholeAndKeepsItsPermissions) {
  const fs::path target = root / "picked" / "notes.txt";
  // Far longer than the new text, so a write into the old file without cutting it would leave a
  // tail of "o" behind "short".
  put(target, std::string(100000, 'o'));
  ::chmod(target.c_str(), 0600);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(write_user_file(target, std::string_view("short")));
  EXPECT_EQ(read_text(target), "short");
  struct stat after {};
  // lstat and not stat, so that S_ISREG speaks of the entry itself and a link to a regular file
  // would not pass.
  ASSERT_EQ(::lstat(target.c_str(), &after), 0);
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_EQ(after.st_mode & 0777, 0600u);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the name; the old one was never opened for writing";

  // A failed fill leaves the file as it was and nothing beside it.
  const Fill broken = [](int fd) -> std::expected<void, std::string> {
    (void)write_all(fd, "half");
    return std::unexpected(std::string("source vanished"));
  };
  // The fill fails after it has already put out "half". Its own error text comes through
  // unchanged, and refused stays false: that flag marks a target that may not be written, not a
  // write that went wrong.
  auto failed = write_user_file(target, broken);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().refused);
  EXPECT_EQ(failed.error().text, "source vanished");
  EXPECT_EQ(read_text(target), "short");
  EXPECT_EQ(names_in(root / "picked"), std::vector<std::string>{"notes.txt"});
}

TEST_F(UserFile, ANewFileTakesTheNextFreeNameAndNeverFollowsALink) {
  const fs::path folder = root / "picked";
  put(folder / "a.pdf", "first");
  fs::create_symlink(root / "outside" / "id_rsa", folder / "a (1).pdf");
  // The chain of names ends at "a (2).pdf", for which the function returns the same name again.
  // That tells the writer that there is nothing further to try.
  const auto next = [](std::string_view name) {
    const std::string text(name);
    if (text == "a.pdf") return std::string("a (1).pdf");
    if (text == "a (1).pdf") return std::string("a (2).pdf");
    return text;
  };
  // "a.pdf" is taken by a file and "a (1).pdf" by a link. The link counts as taken and is not
  // written through, so the bytes land in "a (2).pdf".
  auto written = write_new_user_file(folder / "a.pdf", [](int fd) { return write_all(fd, "second"); }, next);
  ASSERT_TRUE(written) << written.error().text;
  EXPECT_EQ(*written, folder / "a (2).pdf");
  EXPECT_EQ(read_text(folder / "a (2).pdf"), "second");
  EXPECT_EQ(read_text(folder / "a.pdf"), "first");
  EXPECT_EQ(read_text(root / "outside" / "id_rsa"), "the key");

  put(folder / "a (2).pdf", "taken");
  // Now all three names are taken and the last one maps to itself, so the call must end with an
  // error instead of trying forever. The listing shows that nothing was added.
  auto full = write_new_user_file(folder / "a.pdf", [](int fd) { return write_all(fd, "third"); }, next);
  ASSERT_FALSE(full);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"a (1).pdf", "a (2).pdf", "a.pdf"}));
}

// Two versions of 4 MiB, each line naming its version: a file holding lines of both is a mix.
std::string version_text(char v) {
  // 63 letters and a newline are 64 bytes; 65536 such lines make 4,194,304 bytes.
  std::string line = std::string(63, v) + "\n";
  std::string out;
  for (int i = 0; i < 65536; ++i) out += line;
  return out;
}

// Run in a child process that the test kills: writes the two versions in turn, forever, in small pieces.
TEST_F(UserFile, WritesForeverUntilKilled) {
  // In an ordinary run the variable is not set and the test skips itself. Only the kill test below
  // sets it for its child; without the skip this loop would never return.
  const char* target_text = std::getenv("BRIMLET_USER_FILE_KILL_TARGET");
  if (target_text == nullptr) GTEST_SKIP();
  const fs::path target(target_text);
  const std::string a = version_text('a'), b = version_text('b');
  for (std::size_t round = 0;; ++round) {
    const std::string& text = round % 2 == 0 ? a : b;
    const Fill fill = [&](int fd) -> std::expected<void, std::string> {
      // 1024 pieces of 4096 bytes for each version. The many separate writes stretch the time
      // during which a kill can land in the middle of a file.
      for (std::size_t at = 0; at < text.size(); at += 4096) {
        auto piece = write_all(fd, std::string_view(text).substr(at, 4096));
        if (!piece) return piece;
      }
      return {};
    };
    if (!write_user_file(target, fill)) std::abort();
  }
}

TEST_F(UserFile, AKilledWriteLeavesTheOldFileOrTheNewOneWhole) {
  const fs::path target = root / "picked" / "export.vcf";
  const std::string old_text = version_text('o');
  put(target, old_text);
  const std::set<std::string> whole{old_text, version_text('a'), version_text('b')};
  // A fixed seed gives the same row of waits in each run, though where a kill lands still depends
  // on the machine.
  std::mt19937 random(12345);
  std::set<std::string> seen;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const pid_t child = testing_support::spawn_test_child("UserFile.WritesForeverUntilKilled",
                                                          "BRIMLET_USER_FILE_KILL_TARGET=" + target.string());
    // Has to stop the test here: kill() with -1 would signal every process the user may signal,
    // and with 0 the test's own process group.
    ASSERT_GT(child, 0);
    // Waits between 150 and 549 ms, so that the kills fall at different points of the child's
    // writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + random() % 400));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaps the child before the file is read, so nothing can still be writing while the text is
    // compared.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended before it was killed";
    const std::string now = read_text(target);
    // Compares the complete text with the three whole versions. The message gives size and first
    // byte only, as printing the file would mean 4 MiB of output.
    ASSERT_TRUE(whole.contains(now)) << "size " << now.size() << ", first byte " << now.substr(0, 1);
    seen.insert(now.substr(0, 1));
    // What a killed write leaves is only its own hidden temporary file.
    for (const auto& name : names_in(root / "picked")) {
      if (name != "export.vcf") {
        EXPECT_TRUE(name.starts_with(".export.vcf.") && name.ends_with(".partial")) << name;
        // Removed so that the next round sees only its own leftovers. names_in has returned a
        // finished list, so deleting during the loop disturbs no iterator.
        fs::remove(root / "picked" / name);
      }
    }
  }
  // One letter stands for each version found: "o" at first, then "a" or "b". With a single letter
  // in twelve rounds the kills would prove little.
  EXPECT_GE(seen.size(), 2u) << "the kills never landed after a finished write";
}

}  // namespace
}  // namespace brimlet::user_files
