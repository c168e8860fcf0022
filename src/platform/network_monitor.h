#pragma once
// The operating system's network path monitor: it reports when the machine's network path becomes usable or
// stops being usable. Debouncing and the reconnect fan-out sit above it; this is only the source of reports.
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace brimlet::platform {

class NetworkPathMonitor {
 public:
  struct Callbacks {
    std::function<void()> on_online;
    std::function<void()> on_offline;
  };

  virtual ~NetworkPathMonitor() = default;

  // Starts reporting (the current state first, then every change event); the callbacks run on a thread of the
  // monitor's own and must not block. An error when the OS source cannot be opened.
  virtual std::expected<void, std::string> start(Callbacks callbacks) = 0;
  // Stops reporting; no callback runs after stop() returns.
  virtual void stop() = 0;
};

// The Linux monitor: netlink route and link events. Online means a default route over an interface that is up
// and not the loopback.
std::unique_ptr<NetworkPathMonitor> make_netlink_path_monitor();

}  // namespace brimlet::platform
