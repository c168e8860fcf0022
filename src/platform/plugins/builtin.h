#pragma once
// The framework commands that mean something headless: the application's identity, the page's log lines and the
// queries of a window about itself.
#include "manifest/context.h"
#include "platform/plugins/router.h"

namespace brimlet::platform::plugins {

void add_builtin_handlers(PluginRouter& router, const manifest::AppContext& context, AppHandle app);

}  // namespace brimlet::platform::plugins
