#pragma once
// The machine's platform identifier: an input of the database key, the credential key and the device id.
#include <optional>
#include <string>

namespace brimlet::platform {

// The identifier from /etc/machine-id (or /var/lib/dbus/machine-id), trimmed; nullopt when neither is readable.
// BRIMLET_MACHINE_ID overrides it, so that tests can run as "another machine".
std::optional<std::string> machine_id();

}  // namespace brimlet::platform
