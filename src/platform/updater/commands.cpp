#include "platform/updater/commands.h"

#include <cstdlib>
#include <mutex>

#include "manifest/plugin_settings.h"
#include "platform/installed_executable.h"

namespace brimlet::platform::updater {
namespace {

std::mutex updater_mutex;
std::shared_ptr<Updater> updater_slot;

// What the web UI's check shows: the offered version beside the running one, with the notes and the date.
nlohmann::json describe(const UpdateRecord& record, std::string_view current) {
  return nlohmann::json{{"currentVersion", current}, {"version", record.version}, {"date", record.pub_date},
                        {"body", record.notes}};
}

using Outcome = plugins::PluginOutcome;

asio::awaitable<Outcome> run_check(const manifest::AppContext* context) {
  auto updater = process_updater(*context);
  if (!updater) co_return std::unexpected(updater.error());
  auto checked = co_await (*updater)->check();
  if (!checked) co_return std::unexpected(checked.error());
  if (!*checked) co_return nlohmann::json(nullptr);
  co_return describe(**checked, context->package.version_text);
}

// Download asks the feed again, so that what is fetched is what the feed offers now.
asio::awaitable<std::expected<std::shared_ptr<Updater>, std::string>> run_download(const manifest::AppContext* context) {
  auto updater = process_updater(*context);
  if (!updater) co_return std::unexpected(updater.error());
  auto checked = co_await (*updater)->check();
  if (!checked) co_return std::unexpected(checked.error());
  if (!*checked) co_return std::unexpected(std::string("error.updater.no_update: the feed offers no newer version"));
  auto downloaded = co_await (*updater)->download(std::move(**checked));
  if (!downloaded) co_return std::unexpected(downloaded.error());
  co_return *updater;
}

}  // namespace

UpdaterConfig config_from_context(const manifest::AppContext& context) {
  UpdaterConfig config;
  const auto& settings = manifest::updater_settings();
  config.feed_template = settings.endpoints.empty() ? std::string() : settings.endpoints.front();
  if (const char* override_url = std::getenv("BRIMLET_UPDATE_FEED_URL"); override_url && *override_url)
    config.feed_template = override_url;
  config.pubkey = settings.pubkey;
  config.current = context.package.version;
  config.executable = installed_executable();
  return config;
}

std::expected<std::shared_ptr<Updater>, std::string> process_updater(const manifest::AppContext& context) {
  std::lock_guard lock(updater_mutex);
  if (updater_slot) return updater_slot;
  auto made = Updater::create(config_from_context(context));
  if (!made) return std::unexpected(made.error());
  updater_slot = *made;
  return updater_slot;
}

void install_process_updater(std::shared_ptr<Updater> updater) {
  std::lock_guard lock(updater_mutex);
  updater_slot = std::move(updater);
}

void add_updater_handlers(plugins::PluginRouter& router, const manifest::AppContext& context) {
  const manifest::AppContext* ctx = &context;
  router.add_async("plugin:updater|check", [ctx](plugins::PluginCall) -> asio::awaitable<Outcome> {
    auto answer = co_await run_check(ctx);
    co_return answer;
  });
  router.add_async("plugin:updater|download", [ctx](plugins::PluginCall) -> asio::awaitable<Outcome> {
    auto downloaded = co_await run_download(ctx);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    co_return nlohmann::json(nullptr);
  });
  router.add("plugin:updater|install", [ctx](const plugins::PluginCall&) -> Outcome {
    auto updater = process_updater(*ctx);
    if (!updater) return std::unexpected(updater.error());
    auto installed = (*updater)->install();
    if (!installed) return std::unexpected(installed.error());
    return nlohmann::json(nullptr);
  });
  router.add_async("plugin:updater|download_and_install", [ctx](plugins::PluginCall) -> asio::awaitable<Outcome> {
    auto downloaded = co_await run_download(ctx);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    auto installed = (*downloaded)->install();
    if (!installed) co_return std::unexpected(installed.error());
    co_return nlohmann::json(nullptr);
  });
}

}  // namespace brimlet::platform::updater
