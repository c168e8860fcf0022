// Names of saved copies: the duplicate counter, the panel's NFD byte limit on Hangul names, and free names taken
// create-new so that simultaneous saves of one name never share a file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "commands/mail/save_names.h"
#include "unit/db/db_test_support.h"

namespace brimlet::commands::mail {
namespace {

namespace fs = std::filesystem;

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SaveNames, DuplicateCounterFollowsTheNamesOwnSuffix) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"report.pdf", "report (1).pdf"},
      {"report (1).pdf", "report (2).pdf"},
      {"report (x).pdf", "report (x) (1).pdf"},
      {"report (-1).pdf", "report (-1) (1).pdf"},
      {"report (+4).pdf", "report (5).pdf"},
      {"report (4294967296).pdf", "report (4294967296) (1).pdf"},
      {"report (4294967295).pdf", "report (4294967295).pdf"},
      {"archive.tar.gz", "archive.tar (1).gz"},
      {"README", "README (1)"},
      {".env", ".env (1)"},
      {"trailing.", "trailing. (1)"},
      {" (3)", " (3) (1)"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(next_duplicate_file_name(in), out) << in;
}

TEST(SaveNames, DefaultNamesAreFittedToThePanelsNfdLimit) {
  // 가 decomposes to two jamo (6 bytes), 각 to three (9 bytes).
  EXPECT_EQ(nfd_len("가"), 6u);
  EXPECT_EQ(nfd_len("각"), 9u);
  EXPECT_EQ(nfd_len("é"), 3u);
  EXPECT_EQ(fit_default_file_name(repeat("가", 100) + ".txt"), repeat("가", 40) + ".txt");
  EXPECT_EQ(fit_default_file_name(repeat("각", 70) + ".pdf"), repeat("각", 27) + ".pdf");
  const std::string ascii(200, 'a');
  EXPECT_EQ(fit_default_file_name(ascii + ".pdf"), ascii + ".pdf");
  // The cut stem's trailing blanks and dots go before the extension comes back.
  EXPECT_EQ(fit_default_file_name(repeat("가", 40) + " . " + repeat("가", 10) + ".txt"), repeat("가", 40) + ".txt");
}

TEST(SaveNames, ConcurrentSavesOfOneNameGetTenFiles) {
  test::TempDir dir;
  std::vector<std::thread> threads;
  std::vector<fs::path> made(10);
  for (int i = 0; i < 10; ++i) {
    threads.emplace_back([&, i] {
      auto got = create_new_free_file(dir.path() / "report.pdf");
      ASSERT_TRUE(got) << got.error();
      const std::string bytes = "copy " + std::to_string(i);
      ASSERT_EQ(::write(got->fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(got->fd);
      made[i] = got->path;
    });
  }
  for (auto& t : threads) t.join();
  std::set<fs::path> distinct(made.begin(), made.end());
  EXPECT_EQ(distinct.size(), 10u);
  EXPECT_TRUE(distinct.contains(dir.path() / "report.pdf"));
  EXPECT_TRUE(distinct.contains(dir.path() / "report (9).pdf"));
  for (int i = 0; i < 10; ++i) {
    std::ifstream in(made[i]);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "copy " + std::to_string(i)) << "no save overwrote another";
  }

  // A link planted under the free name is a taken name, never a way out of the folder.
  test::TempDir outside;
  fs::create_symlink(outside.path() / "target", dir.path() / "a.pdf");
  auto beside = create_new_free_file(dir.path() / "a.pdf");
  ASSERT_TRUE(beside);
  ::close(beside->fd);
  EXPECT_EQ(beside->path.filename(), "a (1).pdf");
  EXPECT_FALSE(fs::exists(outside.path() / "target"));
}

}  // namespace
}  // namespace brimlet::commands::mail
