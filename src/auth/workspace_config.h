#pragma once
// The workspace's feature document on the backend (mail product on, organisation chart, shared address book,
// anti-spam folder), fetched for one account on a client of its own with a 10 s limit, without retry, rate
// limit or token renewal. Failures are plain texts beginning "app_features.".
#include <asio/awaitable.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error/ipc_error.h"

namespace brimlet::auth::workspace_config {

struct AppFeaturesError {
  enum class Kind { AccountNotFound, WorkspaceConfigNotApplied, TokenNotFound, Unauthorized, HttpFailed, ParseFailed, Database };
  Kind kind;
  std::string detail;
  // The log's words for it.
  std::string text() const;
  // What a command answers, in the vocabulary and keyed under its area ("error.<area>.not_signed_in"); the text
  // (a status line, a parser's words) stays in the log.
  error::IpcError ipc_error(std::string_view area) const;
};

struct WorkspaceConfigPayload {
  std::optional<bool> enable_brimlet;
  std::optional<bool> enable_org_chart;
  std::optional<bool> shared_contacts;
  std::optional<bool> dustveil_spam_folder;
  bool dustveil_present = false;
  std::optional<bool> crm_editable_by_user;
};

// The answer document read strictly: "code", "data" and "data.config" required, every member of its type.
std::expected<WorkspaceConfigPayload, std::string> parse_workspace_response(const std::string& body);
nlohmann::ordered_json app_features_answer(const WorkspaceConfigPayload& payload);

asio::awaitable<std::expected<std::string, AppFeaturesError>> fetch_workspace_id(db::pool::PoolHandle pool,
                                                                                std::string account_id);
asio::awaitable<std::expected<std::string, AppFeaturesError>> fetch_access_token(db::pool::PoolHandle pool,
                                                                                std::string account_id);
asio::awaitable<std::expected<WorkspaceConfigPayload, AppFeaturesError>> fetch_workspace_payload(
    std::string workspace_id, std::string access_token);

// The three steps in order; the first failure ends it.
asio::awaitable<std::expected<nlohmann::ordered_json, AppFeaturesError>> get_app_features(db::pool::PoolHandle pool,
                                                                                         std::string account_id);

}  // namespace brimlet::auth::workspace_config
