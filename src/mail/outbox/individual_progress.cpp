#include "mail/outbox/individual_progress.h"

#include <nlohmann/json.hpp>

namespace brimlet::mail::outbox {

nlohmann::json to_json_payload(const IndividualSendProgress& p) {
  return nlohmann::json{{"message_id", p.message_id}, {"sent", p.sent},
                        {"failed", p.failed},         {"total", p.total},
                        {"failed_addresses", p.failed_addresses}, {"done", p.done}};
}

void AppProgressSink::report(std::string_view message_id, std::uint32_t sent, std::uint32_t failed,
                             std::uint32_t total, const std::vector<std::string>& failed_addresses, bool done) {
  if (!app_) return;
  IndividualSendProgress progress{std::string(message_id), sent, failed, total, failed_addresses, done};
  try {
    // A failed emit is not the sender's concern: the send goes on.
    (void)app_->emit_all(kIndividualSendProgressEvent, to_json_payload(progress));
  } catch (...) {
  }
}

}  // namespace brimlet::mail::outbox
