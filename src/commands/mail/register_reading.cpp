// Registration of the reading commands.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/reading.h"

namespace brimlet::commands {
namespace {

// The message as one opened message is shown: its picked membership's "uid" and "folder_id" are always present,
// null when the message has none.
nlohmann::ordered_json detail_json(const brimlet::mail::storage::MessageDetail& detail) {
  nlohmann::ordered_json message;
  to_json(message, detail.message);
  nlohmann::ordered_json shown = nlohmann::ordered_json::object();
  for (auto& [key, value] : message.items()) {
    shown[key] = value;
    if (key == "thread_id") {
      shown["uid"] = detail.message.uid ? nlohmann::ordered_json(*detail.message.uid) : nlohmann::ordered_json(nullptr);
      shown["folder_id"] =
          detail.message.folder_id ? nlohmann::ordered_json(*detail.message.folder_id) : nlohmann::ordered_json(nullptr);
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["message"] = std::move(shown);
  if (detail.body) {
    nlohmann::ordered_json body;
    to_json(body, *detail.body);
    out["body"] = std::move(body);
  } else {
    out["body"] = nullptr;
  }
  return out;
}

}  // namespace

void register_mail_reading(Registry& registry) {
  registry.add_async(
      "get_message", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto lookup = mail::process_data_root();
        std::optional<platform::AppHandle> app = call.app;
        auto detail = co_await mail::get_message_with_context(call.state->pool, app, args.string("messageId"), lookup);
        if (!detail) co_return fail(detail.error());
        co_return detail_json(*detail);
      },
      Needs::state);
}

}  // namespace brimlet::commands
