// Autostart entries: an executable path that a naive Exec line would split, expand or read as a field code comes
// back as the same one argument; the entry is whole on disk or absent; and the status reads only what names this
// executable and is not hidden.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/desktop_entry.h"
#include "platform/login_item.h"
#include "unit/platform/temp_dir.h"

namespace brimlet::platform {
namespace {

namespace fs = std::filesystem;
using desktop_entry::exec_argument;
using desktop_entry::exec_line;
using desktop_entry::parse_exec;

// Checks the output exactly, because two layers of escaping stack up. A backslash in the path is
// first escaped for the quotes, giving two, and then each of those is doubled for the string type,
// so one becomes four. A percent sign is doubled without adding quotes. A newline, a tab or an
// empty argument has no accepted form and yields nullopt.
TEST(DesktopEntry, ExecArgumentsAreQuotedByTheFormatsRules) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/usr/bin/brimlet", "/usr/bin/brimlet"},
      {"--autostart", "--autostart"},
      {"/opt/My Apps/brimlet", "\"/opt/My Apps/brimlet\""},
      {"/opt/a\"b", "\"/opt/a\\\\\"b\""},             // \" inside quotes, its backslash doubled for the string type
      {"/opt/$HOME/x", "\"/opt/\\\\$HOME/x\""},
      {"/opt/`id`", "\"/opt/\\\\`id\\\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/100%/brimlet", "/opt/100%%/brimlet"},     // never a field code
      {"/opt/%f", "/opt/%%f"},
      {"/opt/semi;colon", "\"/opt/semi;colon\""},
      {"/opt/new\nline", std::nullopt},
      {"/opt/tab\there", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [argument, expected] : cases) EXPECT_EQ(exec_argument(argument), expected) << argument;
}

TEST(DesktopEntry, HostilePathsComeBackAsTheSameSingleArgument) {
  for (const std::string path : {"/usr/bin/brimlet", "/opt/My Apps/brimlet", "/opt/a\"b'c/brimlet",
                                 "/opt/$(rm -rf ~)/brimlet", "/opt/`id`/b", "/opt/x\\y/b", "/opt/100% sure/%U/b",
                                 "/opt/ünïcødé/b", "/opt/a;b|c&d>e<f~g*h?i#j(k)/b"}) {
    // The two functions check each other: whatever quoting exec_line picks, parse_exec must undo
    // it. Comparing the whole two-element vector also catches a path split at a space, which would
    // give three or more arguments.
    auto line = exec_line({path, "--autostart"});
    ASSERT_TRUE(line) << path;
    auto back = parse_exec(*line);
    ASSERT_TRUE(back) << *line;
    EXPECT_EQ(*back, (std::vector<std::string>{path, "--autostart"})) << *line;
  }
}

TEST(DesktopEntry, MalformedExecValuesAreRefused) {
  // In order: an unclosed quote, a field code, a bare dollar inside quotes, an escape of a
  // character that needs none, a reserved character outside quotes, a trailing backslash, bare
  // backticks inside quotes, and a lone percent sign.
  for (const char* value : {"\"/opt/open", "/opt/x %f", "\"/opt/$x\"", "\"/opt/\\\\q\"", "/opt/a;b", "/opt/x\\",
                            "\"/opt/`x`\"", "/opt/%"}) {
    EXPECT_FALSE(parse_exec(value)) << value;
  }
  // Runs of spaces separate arguments but never create empty ones, at either end or in between.
  EXPECT_EQ(parse_exec("  /a   b  "), (std::vector<std::string>{"/a", "b"}));
}

TEST(DesktopEntry, OnlyTheMainGroupIsRead) {
  // Exec appears three times: the one before the main group is skipped, and within the group the
  // first wins over the second. The Hidden=false in the later group must not overwrite true.
  // Blanks around the equals sign and at the line's end are trimmed.
  auto keys = desktop_entry::read_main_group(
      "# comment\n[Desktop Action x]\nExec=/evil\n[Desktop Entry]\nExec = /good --autostart \nHidden=true\n"
      "Exec=/second\n[Other]\nHidden=false\n");
  EXPECT_EQ(keys["Exec"], "/good --autostart");
  EXPECT_EQ(keys["Hidden"], "true");
}

TEST(LoginItem, StatusNamesThisExecutableAndIsNotHidden) {
  testing::TempDir dir;
  const fs::path entry = dir.path() / "autostart" / std::string(login_item::kEntryFileName);
  const fs::path self = "/opt/My Apps/brimlet";
  // The stream is a temporary, so it is closed and flushed when the statement ends, before the
  // status is read. Each call replaces the previous text.
  auto write = [&](const std::string& text) {
    fs::create_directories(entry.parent_path());
    std::ofstream(entry) << text;
  };
  EXPECT_FALSE(login_item::read_status(entry, self).enabled);  // no entry

  // The autostart folder does not exist yet, so this also shows that set_enabled creates it.
  ASSERT_TRUE(login_item::set_enabled(entry, self, true));
  EXPECT_TRUE(login_item::read_status(entry, self).enabled);
  EXPECT_FALSE(login_item::read_status(entry, "/usr/bin/brimlet").enabled);
  EXPECT_TRUE(login_item::read_status(entry, self).supported);
  EXPECT_FALSE(login_item::read_status(entry, self).requires_approval);

  const std::pair<std::string, bool> cases[] = {
      {"[Desktop Entry]\nExec=\"/opt/My Apps/brimlet\" --autostart\n", true},
      {"[Desktop Entry]\nExec=\"/opt/My Apps/brimlet\" --autostart\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=\"/opt/My Apps/brimlet\" --autostart\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=/opt/My Apps/brimlet --autostart\n", false},  // split at the space
      {"[Desktop Entry]\nExec=\"/opt/My Apps/brimlet\n", false},
      {"[Other]\nExec=\"/opt/My Apps/brimlet\"\n", false},
      {"", false},
  };
  for (const auto& [text, enabled] : cases) {
    write(text);
    EXPECT_EQ(login_item::read_status(entry, self).enabled, enabled) << text;
  }

  // The last case left an empty file here, so removal does not depend on the entry naming this
  // executable.
  ASSERT_TRUE(login_item::set_enabled(entry, self, false));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(login_item::set_enabled(entry, self, false));  // already removed
}

TEST(LoginItem, AnEntryIsWrittenWholeAndAnUnwritableFolderIsAFailure) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "autostart";
  const fs::path entry = folder / std::string(login_item::kEntryFileName);
  ASSERT_TRUE(login_item::set_enabled(entry, "/usr/bin/brimlet", true));
  const std::string text = [&] {
    std::ifstream in(entry);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(text, *login_item::entry_text("/usr/bin/brimlet"));
  // The leading newline in the pattern pins Exec to the start of a line. This path has no special
  // characters, so it stays unquoted.
  EXPECT_NE(text.find("\nExec=/usr/bin/brimlet --autostart\n"), std::string::npos) << text;
  // No temporary file is left beside it.
  std::size_t files = 0;
  for (const auto& item : fs::directory_iterator(folder)) files += item.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);

  // Without write permission on the folder, no file can be created or renamed in it. Root bypasses
  // that check, so the refusal is tested only for other users. The mode is restored afterwards so
  // that TempDir can delete the contents.
  ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
  if (::geteuid() != 0) {
    auto refused = login_item::set_enabled(entry, "/opt/other/brimlet", true);
    EXPECT_FALSE(refused);
    EXPECT_TRUE(login_item::read_status(entry, "/usr/bin/brimlet").enabled);  // the old entry is untouched
  }
  ::chmod(folder.c_str(), 0700);
  // The folder is writable again, so this failure comes from the newline in the path.
  EXPECT_FALSE(login_item::set_enabled(entry, "/opt/new\nline/brimlet", true));
}

TEST(LoginItem, AutostartIsAnArgumentAfterTheProgram) {
  using Args = std::vector<std::string>;
  // The first element is the program's own name and does not count, even when it equals the flag.
  // Later positions match only on the exact, case-sensitive text.
  const std::pair<Args, bool> cases[] = {
      {{"brimlet", "--autostart"}, true},
      {{"brimlet", "mailto:a@b.example", "--autostart"}, true},
      {{"--autostart"}, false},
      {{"brimlet"}, false},
      {{"brimlet", "--autostart=1"}, false},
      {{"brimlet", "--AUTOSTART"}, false},
      {{}, false},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(login_item::is_autostart_arguments(args), expected);
}

}  // namespace
}  // namespace brimlet::platform
