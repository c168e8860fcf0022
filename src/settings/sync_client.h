#pragma once
// The user-settings document on the backend: one resource ("<API base>/users/user-setting"), a conditional GET
// and a whole-document PUT, for the main account (with ETags) and for sub accounts with their own identity (plain
// JSON, no ETags). The transports decide nothing about when to pull or push; the main one writes no settings row
// but the ETag after a push.
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "platform/http/headers.h"
#include "settings/repo.h"
#include "settings/sync_document.h"

namespace brimlet::platform::http {
class ZephHttpClient;
}

namespace brimlet::settings::sync_client {

using sync_adapter::ServerSettingsBody;
using sync_adapter::ServerSettingsDoc;

struct PullResult {
  std::optional<std::string> etag;  // not stored yet: the caller stores it once the document is applied
  ServerSettingsBody body;
};

struct SettingsPushOutcome {
  enum class Kind { pushed, conflict, failed };
  Kind kind = Kind::failed;
  std::string text;  // for failed

  static SettingsPushOutcome pushed() { return {Kind::pushed, {}}; }
  static SettingsPushOutcome conflict() { return {Kind::conflict, {}}; }
  static SettingsPushOutcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

class SettingsSyncTransport {
 public:
  virtual ~SettingsSyncTransport() = default;
  // None: the document is unchanged (304). Unconditional: without If-None-Match, the whole document whatever ETag
  // is stored.
  virtual asio::awaitable<SettingsResult<std::optional<PullResult>>> pull(std::string account_id,
                                                                           bool conditional = true) = 0;
  virtual asio::awaitable<SettingsResult<SettingsPushOutcome>> push(std::string account_id, ServerSettingsDoc doc) = 0;
};

class SubSettingsTransport {
 public:
  virtual ~SubSettingsTransport() = default;
  // The document's `setting` object; `{}` when the server has none.
  virtual asio::awaitable<SettingsResult<nlohmann::json>> get(std::string account_id) = 0;
  virtual asio::awaitable<SettingsResult<void>> put(std::string account_id, nlohmann::json setting) = 0;
};

// What both transports need: the store, the backend client, the handle for the session's signals, the base.
struct TransportContext {
  db::pool::PoolHandle pool;
  std::shared_ptr<platform::http::ZephHttpClient> client;
  std::optional<platform::AppHandle> app;
  std::string api_base;  // ends in "/v1"
};

// The process's backend client and the API base of the environment.
TransportContext program_transport_context(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app);
std::string user_setting_url(std::string_view api_base);

class ZephSettingsTransport final : public SettingsSyncTransport {
 public:
  explicit ZephSettingsTransport(TransportContext ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<SettingsResult<std::optional<PullResult>>> pull(std::string account_id,
                                                                   bool conditional = true) override;
  asio::awaitable<SettingsResult<SettingsPushOutcome>> push(std::string account_id, ServerSettingsDoc doc) override;

 private:
  TransportContext ctx_;
};

class ZephSubSettingsTransport final : public SubSettingsTransport {
 public:
  explicit ZephSubSettingsTransport(TransportContext ctx) : ctx_(std::move(ctx)) {}
  asio::awaitable<SettingsResult<nlohmann::json>> get(std::string account_id) override;
  asio::awaitable<SettingsResult<void>> put(std::string account_id, nlohmann::json setting) override;

 private:
  TransportContext ctx_;
};

// Writes `meta` / `settings_etag` clean.
asio::awaitable<SettingsResult<void>> save_etag(const SettingsRepo& repo, std::string etag);
// Writes `meta` / `settings_version` clean: the version the next push sends.
asio::awaitable<SettingsResult<void>> save_version(const SettingsRepo& repo, std::int64_t version);

// `data.etag`, else the top-level `etag`, when a non-empty string.
std::optional<std::string> etag_from_body(std::string_view text);
// The ETag header when it is printable ASCII (tabs allowed).
std::optional<std::string> printable_etag(const platform::http::Headers& headers);

// The main account's answer down to its body: `data.setting` when `data` is an object holding `setting`, else a
// top-level `setting`.
std::expected<ServerSettingsBody, std::string> read_pull_answer(std::string_view text);
// The version the document of an accepted push's answer names; none when the answer names none or is not one.
std::optional<std::int64_t> answered_version(std::string_view text);
// A sub account's answer down to its `setting` object (`{}` for none); the error is the detail text.
std::expected<nlohmann::json, std::string> read_sub_answer(std::string_view text);

}  // namespace brimlet::settings::sync_client
