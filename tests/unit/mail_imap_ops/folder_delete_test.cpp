// The subtree plan: members, order and every refusal, from folder rows and LIST entries.
#include <gtest/gtest.h>

#include "mail/folder_delete/planner.h"

namespace brimlet::mail::folder_delete {
namespace {

// The id is built from `path` before `path` is moved into `full_path`; swapping those steps would
// read a moved-from string. The local flag and the folder type keep their defaults, so a case that
// needs them sets them on the returned row.
Folder row(std::string path, std::optional<std::string> delimiter = ".", std::string account = "acc") {
  Folder f;
  f.id = "id-" + path;
  f.account_id = std::move(account);
  f.full_path = std::move(path);
  f.delimiter = std::move(delimiter);
  return f;
}

ImapFolder entry(std::string path, std::optional<std::string> delimiter = ".", std::vector<std::string> flags = {}) {
  return ImapFolder{path, path, std::move(delimiter), std::move(flags)};
}

// Turns either outcome into one string, so a case table can compare it and an assertion can print
// it. A plan that should have been refused reads "planned" and so fails the comparison. The code
// and message are checked here because every refusal shares them; only the detail tells refusals
// apart.
std::string detail_of(const std::expected<std::vector<std::string>, error::IpcError>& result) {
  if (result) return "planned";
  EXPECT_EQ(result.error().code, error::ErrorCode::validation);
  EXPECT_EQ(result.error().message, "error.mail.folder_delete_failed");
  return result.error().detail.value_or("<no detail>");
}

TEST(FolderDeletePlan, SubtreeDeepestFirstAndSiblingsByBytes) {
  // "Projects.Local only" has a row but no LIST entry, and "Projects.2024.Q1" the reverse: members
  // come from both sources, and "Projects.2024", present in both, is planned once. "ProjectsOld"
  // shares the prefix but has no delimiter after it, so it stays out.
  std::vector<Folder> rows = {row("INBOX"), row("Projects"), row("Projects.2024"), row("ProjectsOld"),
                              row("Projects.Local only")};
  std::vector<ImapFolder> list = {entry("INBOX"), entry("Projects"), entry("Projects.2024.Q1"),
                                  entry("Projects.2024"), entry("Projects.B"), entry("Projects.A"),
                                  entry("ProjectsOld")};
  auto p = plan(rows[1], rows, list);
  ASSERT_TRUE(p) << detail_of(p);
  // Three levels come before two, and the target is last, so no folder precedes its own children.
  // Among equals the bytes decide: '2' (0x32), 'A' (0x41), 'B' (0x42), 'L' (0x4C).
  EXPECT_EQ(*p, (std::vector<std::string>{"Projects.2024.Q1", "Projects.2024", "Projects.A", "Projects.B",
                                          "Projects.Local only", "Projects"}));
}

// Without a delimiter there is no hierarchy: the dot in "Work.x" is just part of a name.
TEST(FolderDeletePlan, FlatServerDeletesOnlyTheTarget) {
  std::vector<Folder> rows = {row("Work", std::nullopt), row("Work.x", std::nullopt)};
  std::vector<ImapFolder> list = {entry("INBOX", std::nullopt), entry("Work", std::nullopt),
                                  entry("Work.x", std::nullopt)};
  auto p = plan(rows[0], rows, list);
  ASSERT_TRUE(p) << detail_of(p);
  EXPECT_EQ(*p, (std::vector<std::string>{"Work"}));
}

TEST(FolderDeletePlan, ListedDelimiterWinsOverStoredOne) {
  // Split on the stored "/", "Work.Sub" would not count as a child and the plan would hold "Work"
  // alone.
  std::vector<Folder> rows = {row("Work", "/")};
  std::vector<ImapFolder> list = {entry("INBOX", "."), entry("Work", "."), entry("Work.Sub", ".")};
  auto p = plan(rows[0], rows, list);
  ASSERT_TRUE(p) << detail_of(p);
  EXPECT_EQ(*p, (std::vector<std::string>{"Work.Sub", "Work"}));
}

TEST(FolderDeletePlan, Refusals) {
  struct Case {
    const char* name;
    Folder target;
    std::vector<Folder> rows;
    std::vector<ImapFolder> list;
    std::string detail;
  };
  Folder local = row("Outbox");
  local.is_local = true;
  Folder sent_row = row("Projects.Sent");
  sent_row.folder_type = "sent";
  // An empty `rows` leaves the LIST entries and the target itself as the only grounds for refusal.
  // The first case is protected on both sides and expects the local detail, which fixes the order
  // of those checks. In the stored-delimiter case "P" is not listed, so the row's own "//" is what
  // gets judged.
  const std::vector<Case> cases = {
      {"INBOX known locally", row("inbox"), {row("inbox")}, {entry("INBOX")}, "Protected local folder: inbox"},
      {"INBOX only listed", row("Inbox"), {}, {entry("Inbox")}, "Protected server folder: Inbox"},
      {"local folder", local, {local}, {entry("INBOX")}, "Protected local folder: Outbox"},
      {"row with a system role", row("Projects"), {row("Projects"), sent_row}, {entry("INBOX")},
       "Protected local folder: Projects.Sent"},
      {"reserved local path", row("__local__:outbox"), {row("__local__:outbox")}, {entry("INBOX")},
       "Protected local folder: __local__:outbox"},
      {"listed \\Trash below", row("P"), {}, {entry("INBOX"), entry("P"), entry("P.T", ".", {"Trash"})},
       "Protected server folder: P.T"},
      {"listed \\Important extension", row("P"), {},
       {entry("INBOX"), entry("P", ".", {"Extension(\"\\\\Important\")"})}, "Protected server folder: P"},
      {"LIST without INBOX", row("P"), {}, {entry("P")}, "LIST missing INBOX"},
      {"empty name", row("P"), {}, {entry("INBOX"), entry("")}, "Malformed LIST response: \"\""},
      {"two-character delimiter", row("P"), {}, {entry("INBOX"), entry("P", "::")},
       "Malformed LIST response: \"P\""},
      {"name listed twice", row("P"), {}, {entry("INBOX"), entry("P"), entry("P")},
       "Malformed LIST response: duplicate \"P\""},
      {"stored delimiter of two characters", row("P", "//"), {}, {entry("INBOX")}, "Invalid folder delimiter"},
      {"member without delimiter", row("P"), {}, {entry("INBOX"), entry("P"), entry("P.x", std::nullopt)},
       "Inconsistent subtree delimiter"},
      {"member with another delimiter", row("P", "/"), {},
       {entry("INBOX"), entry("P", "/"), entry("P/x", "\\")}, "Inconsistent subtree delimiter"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail_of(plan(c.target, c.rows, c.list)), c.detail) << c.name;
  }
}

// The target's parent INBOX is protected, but it lies outside the subtree and does not block the
// plan. "INBOX/Reports/Old" lies under the target by path, yet belongs to another account and must
// not be planned.
TEST(FolderDeletePlan, SubfolderOfInboxAndOtherAccountsRows) {
  std::vector<Folder> rows = {row("INBOX", "/"), row("INBOX/Reports", "/"),
                              row("INBOX/Reports/Old", "/", "other-account")};
  std::vector<ImapFolder> list = {entry("INBOX", "/"), entry("INBOX/Reports", "/")};
  auto p = plan(rows[1], rows, list);
  ASSERT_TRUE(p) << detail_of(p);
  EXPECT_EQ(*p, (std::vector<std::string>{"INBOX/Reports"}));
}

TEST(FolderDeletePlan, WithinAndProtectedPath) {
  EXPECT_TRUE(within("a.b", "a", "."));
  EXPECT_FALSE(within("ab", "a", "."));
  EXPECT_FALSE(within("A.b", "a", "."));
  EXPECT_FALSE(within("a.b", "a", std::nullopt));
  // A folder is within itself even when there is no delimiter.
  EXPECT_TRUE(within("a", "a", std::nullopt));
  // The arrow is one character but three bytes in UTF-8, so a delimiter cannot be assumed to be
  // one byte long.
  EXPECT_TRUE(within("Käse→x", "Käse", "→"));
  EXPECT_TRUE(protected_path("iNbOx"));
  EXPECT_FALSE(protected_path("INBOX.x"));
  // The reserved prefix includes its colon, and the prefix alone is enough to match.
  EXPECT_FALSE(protected_path("__local__"));
  EXPECT_TRUE(protected_path("__local__:"));
}

}  // namespace
}  // namespace brimlet::mail::folder_delete
