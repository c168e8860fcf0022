#pragma once
// The updater's four commands for the web UI: check, download, install, download_and_install.
#include <memory>

#include "manifest/context.h"
#include "platform/plugins/router.h"
#include "platform/updater/updater.h"

namespace brimlet::platform::updater {

// The updater of this process, made on first use from the context: the feed from the build setting (the test
// override BRIMLET_UPDATE_FEED_URL replaces it), the key from the build setting only, the running executable.
std::expected<std::shared_ptr<Updater>, std::string> process_updater(const manifest::AppContext& context);
// Tests in one process: the updater the commands use from now on.
void install_process_updater(std::shared_ptr<Updater> updater);

// The config the program's updater starts from.
UpdaterConfig config_from_context(const manifest::AppContext& context);

void add_updater_handlers(plugins::PluginRouter& router, const manifest::AppContext& context);

}  // namespace brimlet::platform::updater
