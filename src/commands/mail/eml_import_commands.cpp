// The .eml import commands: a batch check, then one upload per call.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/eml_import.h"

namespace brimlet::commands {

void register_mail_eml_import(Registry& registry) {
  registry.add_async(
      "validate_eml_files",
      {required("accountId", ArgType::string), required("folderId", ArgType::string), required("paths", ArgType::array).of(ArgType::path)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // The array is converted as a whole, and a conversion error is returned as it stands
        // before the database or a file is touched.
        auto paths = args.get<std::vector<std::string>>("paths");
        if (!paths) co_return std::unexpected(paths.error());
        auto checked = co_await mail::validate_eml_files(call.state->pool, args.string("accountId"),
                                                         args.string("folderId"), std::move(*paths));
        if (!checked) co_return fail(checked.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        // The answer has one item for each path in the order given, unreadable files included, so
        // the caller can match them up.
        for (const auto& r : *checked) {
          nlohmann::ordered_json item;
          item["path"] = r.path;
          item["status"] = r.status;
          // The key is present in each item, with null when no usable Message-ID was found.
          item["message_id"] = r.message_id ? nlohmann::ordered_json(*r.message_id) : nullptr;
          out.push_back(std::move(item));
        }
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "import_eml_file",
      {required("accountId", ArgType::string), required("folderId", ArgType::string), required("path", ArgType::path)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Handles a single file, so a failure leaves other imports unaffected. The app handle is
        // passed on for the change event sent after a local record is attempted.
        auto done = co_await mail::import_eml_file(call.state->pool, call.app, args.string("accountId"),
                                                   args.string("folderId"), args.string("path"));
        if (!done) co_return fail(done.error());
        // Null also answers an upload whose UID was not found.
        co_return nlohmann::ordered_json(nullptr);
      },
      Needs::state);
}

}  // namespace brimlet::commands
