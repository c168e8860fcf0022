// Records of fatal signals: written by a real fault in a child process, read back at the "next start", and the
// folder kept bounded with the leftovers of interrupted writes removed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crash_reporting/fatal_record.h"

namespace brimlet::crash_reporting {
namespace {

namespace fs = std::filesystem;

// A folder of its own for each test, removed with its contents at the end of the scope. Child
// processes leave through _exit, which runs no destructors, so a child does not delete the folder
// its parent is about to read.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/brimlet-crash-test-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempFolder() {
    // The overload with an error code does not throw; an exception leaving a destructor would end
    // the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A file that cannot be opened reads as an empty string, which parse_fatal_record refuses.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The child's signal handler. It must not return, because the faulting store would then run again
// and fault again. Exit status 70 tells the parent that the handler ran to its end.
void record_and_exit(int signal) {
  write_fatal_record(signal);
  ::_exit(70);
}

// Kept out of line, so the store stays in a function of its own inside the test's module.
[[gnu::noinline]] void fault() {
  // An address the compiler cannot see through, so the store really happens and faults.
  volatile std::uintptr_t nowhere = 16;
  *reinterpret_cast<volatile int*>(nowhere) = 1;
}

TEST(FatalRecord, ARealFaultLeavesOneWholeRecordWithFramesOfBareModuleNames) {
  TempFolder folder;
  // The fault happens in a child, so the test program survives it and can play the next start.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Has to come before the fault: the handler receives nothing but the signal number, so the
    // folder and the release must already be in place.
    prepare_fatal_records(folder.path, "brimlet-desktop@9.9.9");
    struct sigaction action {};
    action.sa_handler = &record_and_exit;
    ::sigaction(SIGSEGV, &action, nullptr);
    // Should the store not fault, the child leaves with 1 and the check for 70 fails.
    fault();
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False when a signal killed the child, for instance because the handler itself faulted.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 70);

  auto records = list_fatal_records(folder.path);
  ASSERT_EQ(records.size(), 1u);
  // Exactly 0600: the owner may read and write, and nobody else has access.
  EXPECT_EQ(fs::status(records[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto record = parse_fatal_record(slurp(records[0]));
  ASSERT_TRUE(record) << slurp(records[0]);
  EXPECT_EQ(record->signal, SIGSEGV);
  EXPECT_EQ(record->release, "brimlet-desktop@9.9.9");
  EXPECT_GT(record->unix_seconds, 1'700'000'000);
  ASSERT_FALSE(record->frames.empty());
  // The child is a fork of this program, so the parent's own file name is also the module name
  // expected in the child's frames.
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  bool saw_self = false;
  for (const auto& frame : record->frames) {
    EXPECT_EQ(frame.module.find('/'), std::string::npos) << frame.module;
    if (frame.module == self) {
      saw_self = true;
      // The base is where the module was loaded, so an address inside the module cannot lie below
      // it.
      EXPECT_GE(frame.address, frame.image_base);
    }
  }
  EXPECT_TRUE(saw_self) << "no frame in " << self;
}

TEST(FatalRecord, OnlyWholeWellFormedRecordsAreRead) {
  // The smallest record showing both frame forms: address, base and module, or an address alone.
  const std::string good = "brimlet-crash 1\nsignal 11\ntime 1766900000\nrelease brimlet-desktop@1\n"
                           "frame 7f0010 7f0000 libc.so.6\nframe 401000\nend\n";
  auto parsed = parse_fatal_record(good);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->frames.size(), 2u);
  // Frame numbers are hexadecimal without a 0x prefix.
  EXPECT_EQ(parsed->frames[0].address, 0x7f0010u);
  EXPECT_EQ(parsed->frames[0].image_base, 0x7f0000u);
  EXPECT_EQ(parsed->frames[0].module, "libc.so.6");
  EXPECT_TRUE(parsed->frames[1].module.empty());

  // 65 frames with everything else valid, so the number of frames is the only ground for refusal.
  std::string many = "brimlet-crash 1\nsignal 11\ntime 1\n";
  for (int i = 0; i < 65; ++i) many += "frame 10\n";
  many += "end\n";
  // The first row cuts the 4 bytes of "end\n". The second cuts at byte 40, one digit short of the
  // full time, which still looks like a number, so a record is not to be believed without its end
  // line.
  const std::pair<const char*, std::string> refused[] = {
      {"cut before its end", good.substr(0, good.size() - 4)},
      {"cut mid-line", good.substr(0, 40)},
      {"empty", ""},
      {"another layout", "brimlet-crash 2\nsignal 11\ntime 1\nend\n"},
      {"no signal", "brimlet-crash 1\ntime 1\nend\n"},
      {"no time", "brimlet-crash 1\nsignal 11\nend\n"},
      {"signal out of range", "brimlet-crash 1\nsignal 999\ntime 1\nend\n"},
      {"unknown line", "brimlet-crash 1\nsignal 11\ntime 1\nhostname alice\nend\n"},
      {"text after the end", good + "frame 10\n"},
      {"module with a folder", "brimlet-crash 1\nsignal 11\ntime 1\nframe 10 0 /home/alice/lib.so\nend\n"},
      {"module with a control character", "brimlet-crash 1\nsignal 11\ntime 1\nframe 10 0 li\tb\nend\n"},
      {"address not hexadecimal", "brimlet-crash 1\nsignal 11\ntime 1\nframe zz\nend\n"},
      {"too many frames", many},
      {"oversized", good + std::string(kMaxRecordBytes, 'x')},
  };
  for (const auto& [name, text] : refused) EXPECT_FALSE(parse_fatal_record(text)) << name;
}

TEST(FatalRecord, TheFolderKeepsTheNewestRecordsAndDropsInterruptedWrites) {
  TempFolder folder;
  // Makes 1766900010 to 1766900020. The numbers have equal length, so sorting the names as text
  // also sorts them by time.
  for (int i = 0; i < 11; ++i) write_file(folder.path / ("17669000" + std::to_string(10 + i) + "-42.crash"), "x");
  // Carries a higher number than every finished record, yet it must neither count as one of the
  // newest nor stay in the folder.
  write_file(folder.path / "1766900099-43.partial", "brimlet-crash 1\nsig");
  write_file(folder.path / "notes.txt", "kept");
  // Listing also tidies up: this call deletes the surplus records and the partial file, so the
  // checks on existing files have to follow it.
  auto records = list_fatal_records(folder.path);
  ASSERT_EQ(records.size(), kMaxKeptRecords);
  // The oldest kept record comes first. Of the eleven, 10, 11 and 12 are dropped and the eight
  // from 13 to 20 stay.
  EXPECT_EQ(records.front().filename(), "1766900013-42.crash");
  EXPECT_EQ(records.back().filename(), "1766900020-42.crash");
  EXPECT_FALSE(fs::exists(folder.path / "1766900099-43.partial"));
  EXPECT_FALSE(fs::exists(folder.path / "1766900010-42.crash"));
  EXPECT_TRUE(fs::exists(folder.path / "notes.txt"));
}

TEST(FatalRecord, AnUnpreparedHandlerWritesNothing) {
  TempFolder folder;
  // The first test prepares records only inside its own child, so this process, and the child
  // forked from it here, are still unprepared.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    write_fatal_record(SIGSEGV);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(list_fatal_records(folder.path).empty());
}

}  // namespace
}  // namespace brimlet::crash_reporting
