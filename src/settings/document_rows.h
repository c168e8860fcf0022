#pragma once
// Between the local rows of the synced sections and the user-settings document: the full document built before a
// push (with exactly the dirty rows it covers) and a pulled document applied to the rows.
#include <asio/awaitable.hpp>

#include <string>
#include <utility>
#include <vector>

#include "settings/repo.h"
#include "settings/sync_document.h"

namespace brimlet::settings::sync_adapter {

struct PushedRow {
  std::string scope;
  std::string key;
  nlohmann::json value;  // as read for the build
};

struct BuildResult {
  std::vector<std::pair<std::string, std::string>> tombstones;
  std::vector<PushedRow> pushed;
  ServerSettingsBody body;

  bool has_work() const noexcept { return !tombstones.empty() || !pushed.empty(); }
};

// One read of the six sections and the bookkeeping rows.
asio::awaitable<SettingsResult<BuildResult>> build_server_document(const SettingsRepo& repo);

// In one write transaction: a failure writes nothing, so the next pull applies the document again.
asio::awaitable<SettingsResult<void>> apply_server_document(const SettingsRepo& repo, const ServerSettingsBody& body);

}  // namespace brimlet::settings::sync_adapter
