#pragma once
// The permission manifests of the framework's command groups and the plugins, and the grant table resolved from
// them for the web UI. Both are constants; the access check consults the grant table only.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::manifest {

struct Permission {
  std::string identifier;
  std::vector<std::string> allowed;  // command names
  std::vector<std::string> denied;
};

struct PermissionSet {
  std::string identifier;
  std::string description;             // empty
  std::vector<std::string> members;   // identifiers, qualified ("core:app:default") for another manifest's
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // byte order of identifier
  std::map<std::string, PermissionSet> sets;      // further sets: none
};

using ManifestMap = std::map<std::string, PermissionManifest>;

ManifestMap build_manifests();

// The commands (as "plugin:<group>|<command>" keys) that a reference allows, set members expanded recursively;
// nothing when the reference names no manifest, permission or set.
std::optional<std::vector<std::string>> expand_allowed(const ManifestMap& manifests, std::string_view manifest_key,
                                                       std::string_view identifier);

// The command key of a manifest's command: the group is the key without "core:".
std::string command_key(std::string_view manifest_key, std::string_view command);

}  // namespace brimlet::manifest
