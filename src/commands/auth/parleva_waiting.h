#pragma once
// The messenger sign-in's waiting window "parleva-waiting": the launch page's parameters, the checks on the URLs
// it hands over, and the window that paints a local page first, then shows the launch page, keeps the app's and
// the messenger's own links out of itself and tells the waiting sign-in when the user closes it.
#include <asio/awaitable.hpp>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/ipc_error.h"
#include "platform/app_handle.h"
#include "rt/clock.h"

namespace brimlet::commands::auth {

inline constexpr std::string_view kParlevaWaitingLabel = "parleva-waiting";

struct RuraDodeParams {
  std::string launch_id;
  std::optional<std::string> deeplink;
};

// The first "launch_id" (required, may be empty) and the first "deeplink" of the URL's query, decoded.
std::expected<RuraDodeParams, error::IpcError> extract_rura_dode_params(std::string_view url);
// The first eight characters (never cut inside one), for log lines only.
std::string short_launch_id(std::string_view launch_id);
// The text parses as a URL whose scheme is `scheme`; otherwise why not.
std::expected<void, std::string> ensure_openable_url(std::string_view url, std::string_view scheme);

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

struct RuraDodeWaiting {
  RuraDodeWaiting(std::string_view launch_id, std::string_view locale, std::string_view launch_url,
                  std::optional<std::string> deeplink);
  std::string launch8() const { return short_launch_id(launch_id); }

  std::string launch_id;
  std::string locale;
  std::string launch_url;
  std::optional<std::string> deeplink;
  SharedFlag deeplink_opened = std::make_shared<std::atomic<bool>>(false);
  SharedFlag closed_by_user = std::make_shared<std::atomic<bool>>(false);
  SharedFlag loading_painted = std::make_shared<std::atomic<bool>>(false);
};

// The window's first page and its start-up script, as the builder gets them.
std::string waiting_first_page(std::string_view locale);
extern const std::string_view kWaitingInitScript;

// True when the window was built and moved to the launch page. Never an error: every failure is logged.
asio::awaitable<bool> open_rura_dode_waiting_window(platform::AppHandle app, const RuraDodeWaiting& waiting,
                                                    rt::Clock& clock);
// For a poll status that asks for a further step: reopens the window once (per `once`) when it is gone.
asio::awaitable<void> ensure_rura_dode_waiting_window(platform::AppHandle app, const RuraDodeWaiting& waiting,
                                                      std::atomic<bool>& once, std::string_view status,
                                                      bool has_step_url, rt::Clock& clock);
// Hands a "quorvane:" link to the desktop; sets `opened` when the desktop took it.
void open_messenger_deeplink(std::string_view link, std::string_view launch8, const SharedFlag& opened);
void close_parleva_waiting_window(const platform::AppHandle& app, std::string_view reason);

}  // namespace brimlet::commands::auth
