#pragma once
// The framework's open panel as the page calls it ("plugin:dialog|open"): the contacts screen picks a .vcf file or
// a photo with it. Every file the panel answers is granted for reading, as a file picked for a compose window is,
// and for nothing else: an open panel is never a choice of where to write.
#include "platform/plugins/router.h"

namespace brimlet::app {

void add_dialog_open_handler(platform::plugins::PluginRouter& router);

}  // namespace brimlet::app
