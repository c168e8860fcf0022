#pragma once
// The framework's save panel as the page calls it ("plugin:dialog|save"): the contacts screen asks where an export
// goes. The path the panel answers is granted for writing, and only for writing: a place a person chose to write
// to is not a file they offered to be read.
#include "platform/plugins/router.h"

namespace brimlet::app {

void add_dialog_save_handler(platform::plugins::PluginRouter& router);

}  // namespace brimlet::app
