#pragma once
// Installs the program's Gmail calls into the features that wait for them: the folder commands' label calls, the
// operation queue's Gmail interface, the draft pusher's drafts resource and draft deletion, and the send
// transport's token renewal.
#include <optional>

#include "platform/app_handle.h"

namespace brimlet::sync::gmail_provider {

void install_gmail_paths(std::optional<platform::AppHandle> app);

}  // namespace brimlet::sync::gmail_provider
