#pragma once
// The commands of the framework and the plugins that the web UI may call, for which windows and which pages.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::manifest {

struct GrantEntry {
  bool local_only = true;                // the application's own content
  std::vector<std::string> windows;      // glob patterns over window labels
  std::vector<std::string> webviews;     // none
};

struct GrantTable {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;  // empty
  bool application_commands_checked = false;
};

// The capability's permission references, as "manifest:identifier" pairs.
struct CapabilityReference {
  std::string_view manifest;
  std::string_view identifier;
};
std::span<const CapabilityReference> capability_references();

// The table, built from its constant keys (window pattern "*", local content, no webview, no scope).
GrantTable build_grant_table();

// Whether the table lets a page of the application's own content (or not) in window `window` call `key`.
bool grants(const GrantTable& table, std::string_view key, std::string_view window, bool own_content);

}  // namespace brimlet::manifest
