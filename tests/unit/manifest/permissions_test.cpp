// The permission manifests and the grant table drawn from them: the manifests' shape, the capability resolving to
// exactly the table's keys, and the check that refuses everything else.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "manifest/grants.h"
#include "manifest/permissions.h"

namespace brimlet {
namespace {

using manifest::ManifestMap;

// The manifests are built in memory and checked for shape, then expanded into the command keys
// that the grant table uses. Expanding every reference of the capability must give the same set of
// keys as the table, so a change to one side without the other fails. The last test asks the
// finished table about single commands, windows and pages. The exact counts make an added or lost
// permission visible even where no case names it.
TEST(PermissionManifests, SeventeenManifestsWithTheirDefaultSets) {
  const ManifestMap manifests = manifest::build_manifests();
  std::vector<std::string> keys;
  for (const auto& [key, m] : manifests) keys.push_back(key);
  // Comparing lists rather than sets checks the iteration order as well as the names.
  EXPECT_EQ(keys, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                            "core:resources", "core:tray", "core:webview", "core:window", "deep-link",
                                            "dialog", "log", "notifications", "process", "updater", "window-state"}));
  std::size_t permissions = 0;
  for (const auto& [key, m] : manifests) {
    // Must stop the test when the set is missing, because the next lines read through it.
    ASSERT_TRUE(m.default_set) << key;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_EQ(m.default_set->description, "");
    EXPECT_TRUE(m.sets.empty());
    permissions += m.permissions.size();
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // A permission names exactly one command, either allowed or denied. With the next check, an
      // "allow-" permission has one allowed and no denied command, and any other has the reverse.
      EXPECT_EQ(p.allowed.size() + p.denied.size(), 1u) << key << " " << id;
      EXPECT_EQ(id.starts_with("allow-"), p.allowed.size() == 1) << key << " " << id;
    }
  }
  EXPECT_EQ(permissions, 414u);
  EXPECT_TRUE(manifests.at("core").permissions.empty());
  EXPECT_EQ(manifests.at("core:window").permissions.size(), 156u);
  EXPECT_EQ(manifests.at("core:menu").permissions.size(), 44u);
  EXPECT_EQ(manifests.at("notifications").permissions.size(), 50u);
  // In byte order: a prefix before what it begins, a hyphen before a letter.
  const auto& menu = manifests.at("core:menu").permissions;
  // The positions are counted from the beginning of the map so that they can be compared as
  // numbers.
  EXPECT_LT(std::distance(menu.begin(), menu.find("allow-remove")), std::distance(menu.begin(), menu.find("allow-remove-at")));
  // The identifier is written with hyphens and the command with underscores; the rest of the name
  // is the same.
  EXPECT_EQ(manifests.at("core:menu").permissions.at("allow-set-as-windows-menu-for-nsapp").allowed,
            std::vector<std::string>{"set_as_windows_menu_for_nsapp"});
  EXPECT_FALSE(manifests.contains("single-instance"));
}

TEST(PermissionManifests, SetsExpandToTheirCommands) {
  const ManifestMap manifests = manifest::build_manifests();
  auto core = manifest::expand_allowed(manifests, "core", "default");
  ASSERT_TRUE(core);
  // The core manifest has no permissions of its own, so all 92 commands come from the sets of
  // other manifests that its default set leads to.
  EXPECT_EQ(core->size(), 92u);
  // The result follows the order of the set, not the alphabet: path comes before app, although the
  // manifests themselves are sorted.
  EXPECT_EQ(core->front(), "plugin:path|resolve_directory") << "core:path's set comes first";
  EXPECT_EQ(core->back(), "plugin:tray|set_show_menu_on_left_click");

  // Three permissions lead to one command, so granting any one of them would open the same key,
  // "plugin:dialog|message".
  for (const char* kind : {"allow-ask", "allow-confirm", "allow-message"}) {
    auto message = manifest::expand_allowed(manifests, "dialog", kind);
    ASSERT_TRUE(message) << kind;
    EXPECT_EQ(*message, std::vector<std::string>{"plugin:dialog|message"}) << kind;
  }
  // An unknown manifest and an unknown identifier both give no result, which is different from a
  // known permission with an empty list.
  EXPECT_FALSE(manifest::expand_allowed(manifests, "single-instance", "default"));
  EXPECT_FALSE(manifest::expand_allowed(manifests, "dialog", "allow-nope"));
}

TEST(GrantTable, TheCapabilityResolvesToExactlyTheTablesKeys) {
  const ManifestMap manifests = manifest::build_manifests();
  std::vector<std::string> resolved;
  for (const auto& reference : manifest::capability_references()) {
    auto commands = manifest::expand_allowed(manifests, reference.manifest, reference.identifier);
    ASSERT_TRUE(commands) << reference.manifest << ":" << reference.identifier;
    resolved.insert(resolved.end(), commands->begin(), commands->end());
  }
  std::set<std::string> unique(resolved.begin(), resolved.end());
  // A set drops repeats, so equal sizes mean that no two references lead to the same command.
  EXPECT_EQ(unique.size(), resolved.size()) << "every command is reached once";

  const manifest::GrantTable table = manifest::build_grant_table();
  std::set<std::string> keys;
  for (const auto& [key, entries] : table.allowed) {
    keys.insert(key);
    // One entry per key is required before entries[0] is read. Each entry holds for local pages in
    // windows of any label, through the pattern "*".
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_TRUE(entries[0].local_only);
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"*"});
    EXPECT_TRUE(entries[0].webviews.empty());
  }
  EXPECT_EQ(keys.size(), 120u);
  // Equality works in both directions: a key missing from the table and a key that the capability
  // does not reach both fail.
  EXPECT_EQ(keys, unique);
  EXPECT_TRUE(table.denied.empty());
  EXPECT_FALSE(table.application_commands_checked);
}

TEST(GrantTable, RefusesWhatItDoesNotHoldAndForeignPages) {
  const manifest::GrantTable table = manifest::build_grant_table();
  struct Case {
    const char* key;
    const char* window;
    bool own;
    bool granted;
  };
  // The key has to be held exactly: "open" and "save" of the dialog plugin are granted while
  // "message" is not. The window's label makes no difference, even when it is empty, but the same
  // version key is refused once the page is not the application's own.
  const Case cases[] = {
      {"plugin:dialog|open", "main", true, true},
      {"plugin:dialog|save", "main", true, true},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, false},
      {"plugin:window-state|save_window_state", "main", true, false},
      {"plugin:notifications|notify", "main", true, true},
      {"plugin:notifications|show", "main", true, false},
      {"plugin:notifications|cancel", "main", true, false},
      {"plugin:window|start_dragging", "compose-7f3a", true, true},
      {"plugin:window|set_title", "print-0001", true, true},
      {"plugin:window|close", "settings", true, true},
      {"plugin:window|create", "main", true, false},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:window|set_size", "main", true, false},
      {"plugin:webview|print", "main", true, true},
      {"plugin:webview|set_webview_zoom", "main", true, true},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:nope|x", "main", true, false},
      {"plugin:app|version", "main", false, false},  // a remote page in a window
      {"plugin:app|version", "", true, true},
      {"greet", "main", true, false},  // an application command is never the table's
  };
  for (const auto& c : cases)
    EXPECT_EQ(manifest::grants(table, c.key, c.window, c.own), c.granted) << c.key << " from " << c.window;
}

}  // namespace
}  // namespace brimlet
