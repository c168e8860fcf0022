// The .eml commands of stored messages: save to a path the user chose, or export into the message's folder.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/eml_export.h"
#include "data_root/data_root.h"

namespace brimlet::commands {
namespace {

// Bundles what the mail functions need from one call. The data root is read anew on each call and
// may be unset: export_message_eml tests it, while save_message_eml never uses it.
mail::CacheServices services_of(const CallContext& call) {
  return mail::CacheServices{call.state->pool, call.app, data_root::get()};
}

}  // namespace

void register_mail_eml(Registry& registry) {
  registry.add_async(
      "save_message_eml", {required("messageId", ArgType::string), required("filePath", ArgType::path)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto saved = co_await mail::save_message_eml(services_of(call), args.string("messageId"),
                                                     args.string("filePath"));
        if (!saved) co_return fail(saved.error());
        // A JSON null is the whole answer on success; the caller already knows the path, since it
        // supplied it.
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
  registry.add_async(
      "export_message_eml", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto exported = co_await mail::export_message_eml(services_of(call), args.string("messageId"));
        if (!exported) co_return fail(exported.error());
        nlohmann::ordered_json out;
        // The two values differ on purpose: path ends in the fixed "original.eml", while name is
        // built from the subject and is meant for display, e.g. "Invoice.eml" for the subject
        // "Invoice".
        out["path"] = exported->path;
        out["name"] = exported->name;
        out["mime"] = "message/rfc822";
        co_return out;
      },
      Needs::state);
}

}  // namespace brimlet::commands
