/*
 * Turns one progress report into a JSON payload and emits it through the application handle;
 * without a handle, or when the emit throws, the report is dropped.
 */
#include "mail/outbox/individual_progress.h"

#include <nlohmann/json.hpp>

namespace brimlet::mail::outbox {

// ordered_json keeps insertion order, so moving one of these assignments changes the member order
// the receiver sees.
nlohmann::ordered_json to_json_payload(const IndividualSendProgress& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["message_id"] = p.message_id;
  out["sent"] = p.sent;
  out["failed"] = p.failed;
  out["total"] = p.total;
  out["failed_addresses"] = p.failed_addresses;
  out["done"] = p.done;
  return out;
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
