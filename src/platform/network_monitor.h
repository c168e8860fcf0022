#pragma once
// The operating system's network path monitor: it reports when the machine's network path becomes usable or
// stops being usable. Debouncing and the reconnect fan-out sit above it; this is only the source of reports.
#include <functional>

namespace brimlet::platform {

class NetworkPathMonitor {
 public:
  struct Callbacks {
    std::function<void()> on_online;
    std::function<void()> on_offline;
  };

  virtual ~NetworkPathMonitor() = default;

  // Starts reporting; the callbacks run on a thread of the monitor's own and must not block.
  virtual void start(Callbacks callbacks) = 0;
  // Stops reporting; no callback runs after stop() returns.
  virtual void stop() = 0;
};

}  // namespace brimlet::platform
