#pragma once
// How far an individual send has come: the send routine reports through the sink; the application's sink turns
// each report into the event "mail:individual_send_progress" for every window.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_handle.h"

namespace brimlet::mail::outbox {

struct IndividualSendProgress {
  std::string message_id;
  std::uint32_t sent = 0;
  std::uint32_t failed = 0;
  std::uint32_t total = 0;
  std::vector<std::string> failed_addresses;
  bool done = false;
};

// Members in the order the web UI reads them: message_id, sent, failed, total, failed_addresses, done.
nlohmann::ordered_json to_json_payload(const IndividualSendProgress& progress);

inline constexpr std::string_view kIndividualSendProgressEvent = "mail:individual_send_progress";

class IndividualSendProgressSink {
 public:
  virtual ~IndividualSendProgressSink() = default;
  // Never fails towards the caller and never blocks it.
  virtual void report(std::string_view message_id, std::uint32_t sent, std::uint32_t failed, std::uint32_t total,
                      const std::vector<std::string>& failed_addresses, bool done) = 0;
};

// Emits to every window when there is an application; does nothing without one.
class AppProgressSink final : public IndividualSendProgressSink {
 public:
  explicit AppProgressSink(std::optional<platform::AppHandle> app) : app_(std::move(app)) {}
  void report(std::string_view message_id, std::uint32_t sent, std::uint32_t failed, std::uint32_t total,
              const std::vector<std::string>& failed_addresses, bool done) override;

 private:
  std::optional<platform::AppHandle> app_;
};

}  // namespace brimlet::mail::outbox
