// Roles from LIST attributes and the INBOX name, and the parent check that leaves out children of unlisted
// folders.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sync/imap_provider/roles.h"

namespace brimlet::sync::imap_provider {
namespace {

TEST(FolderRoles, FirstAttributeNamingARoleDecides) {
  struct Case {
    std::vector<std::string> attributes;
    std::string path;
    std::optional<std::string> role;
  };
  const std::vector<Case> cases = {
      {{"Sent"}, "Gesendet", "sent"},
      {{"HasNoChildren", "Drafts"}, "Entwurf", "drafts"},
      {{"Extension(\"\\\\Important\")", "Sent"}, "X", "sent"},
      {{"Extension(\"\\\\SentTrash\")"}, "X", "sent"},  // sent is tested before trash within one attribute
      {{"Junk", "Trash"}, "X", "junk"},
      {{"Archive"}, "Archive", "archive"},
      {{}, "Inbox", "inbox"},
      {{}, "INBOX", "inbox"},
      {{}, "INBOX.Sent", std::nullopt},
      {{}, "Sent Items", std::nullopt},  // no names other than INBOX are recognised
      {{"NoSelect"}, "Work", std::nullopt},
      {{"Trash"}, "INBOX", "trash"},  // an attribute wins over the name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive_folder_role(c.attributes, c.path), c.role) << c.path;
  }
}

TEST(FolderRoles, ParentMustBeListed) {
  const std::set<std::string, std::less<>> listed = {"INBOX", "Work", "Work/2024", "Orphan/Child"};
  const std::optional<std::string> slash = "/";
  EXPECT_TRUE(parent_listed("Work/2024", slash, listed));
  EXPECT_FALSE(parent_listed("Orphan/Child", slash, listed));
  EXPECT_FALSE(parent_listed("Work/2024/Q1", slash, {"Work"}));
  EXPECT_TRUE(parent_listed("/Top", slash, listed));        // a leading delimiter is no parent
  EXPECT_TRUE(parent_listed("Orphan/Child", std::nullopt, listed));  // NIL delimiter: nothing to check
  EXPECT_TRUE(parent_listed("Plain", slash, listed));
  EXPECT_EQ(parent_path("a.b.c", std::string(".")), "a.b");
}

}  // namespace
}  // namespace brimlet::sync::imap_provider
