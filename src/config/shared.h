#pragma once
// The configuration in force, shared by the running program. Readers and writers hold the lock briefly.
#include <mutex>
#include <shared_mutex>

#include "config/app_config.h"

namespace brimlet::config {

class SharedAppConfig {
 public:
  explicit SharedAppConfig(AppConfig config) : config_(std::move(config)) {}
  AppConfig read() const {
    std::shared_lock lock(mutex_);
    return config_;
  }
  void replace(AppConfig config) {
    std::unique_lock lock(mutex_);
    config_ = std::move(config);
  }

 private:
  mutable std::shared_mutex mutex_;
  AppConfig config_;
};

}  // namespace brimlet::config
