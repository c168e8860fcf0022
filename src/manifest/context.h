#pragma once
// The application context: the program's description of itself, built once at start from constants of the
// executable and read-only afterwards. The framework's parts (window building, the asset handler, the command
// check, the plugins) read it from here.
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "manifest/asset_table.h"
#include "manifest/grants.h"
#include "manifest/permissions.h"
#include "manifest/semver.h"
#include "manifest/window_definition.h"

namespace brimlet::manifest {

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string version_text;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppConfig {
  std::string product_name;
  std::string identifier;
  std::span<const WindowDefinition> windows;
  std::string policy;  // the content-security policy this build serves
  std::string development_server;
  std::string frontend_folder;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::span<const unsigned char> default_window_icon;  // 32 x 32 RGBA, inside the executable
  ManifestMap manifests;
  GrantTable grants;
  AssetProvider assets;
};

// Builds the context around the provider. A constant that does not parse is fatal: it throws.
AppContext build_context(AssetProvider assets);

// Runs `build` on a thread of its own with an 8 MiB stack and waits for it. A thread that cannot start, or a build
// that fails, ends the process with status 101 after one line on standard error.
AppContext build_on_context_thread(std::function<AppContext()> build);

// The process's context, placed once at start; every reader after that sees the same.
void install_context(AppContext context);
bool has_context() noexcept;
const AppContext& context();

}  // namespace brimlet::manifest
