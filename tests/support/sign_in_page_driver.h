#pragma once
// Plays the sign-in window "oauth-login" of a headless app the way its web view and the injected script would:
// it waits for the window to reach the landing page, reads the listener's port and the flow's secret from the
// window's start-up script, and sends the script's requests to the loopback listener (or closes the window as
// the user). Plain sockets and plain HTTP, so that the listener is exercised byte for byte.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/app_handle.h"

namespace brimlet::testing {

class SignInPageDriver {
 public:
  explicit SignInPageDriver(platform::AppHandle app) : app_(std::move(app)) {}

  // Waits until the window shows a page other than the loading page; false after `limit`.
  bool wait_for_landing(std::chrono::milliseconds limit = std::chrono::seconds(20));
  const std::string& page() const { return page_; }
  std::uint16_t port() const { return port_; }
  const std::string& secret() const { return secret_; }

  // One request to the listener (`path` after the secret, e.g. "/oauth-cancel"); the whole answer.
  std::string request(const std::string& method, const std::string& path, const std::string& body = {},
                      std::optional<std::string> host = std::nullopt);
  // The token hand-over of the completion page, as the script does it (the window navigates to the listener
  // with the message in the query).
  std::string hand_over(const std::string& token_message);
  // The user closes the window.
  void close_window();

 private:
  platform::AppHandle app_;
  std::string page_;
  std::uint16_t port_ = 0;
  std::string secret_;
};

}  // namespace brimlet::testing
