// The large-attachment commands: the upload, its cancel and the removal of a stored file refuse any account but
// the main one before they log or send anything; the file statistics look only at files the user may attach.
#include <nlohmann/json.hpp>

#include "account/main_resolver.h"
#include "app/app_state.h"
#include "commands/areas.h"
#include "logging/log.h"
#include "mail/large_attachment/client.h"
#include "mail/large_attachment/service.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"

namespace brimlet::commands {
namespace {

namespace la = brimlet::mail::large_attachment;

// Built afresh for each call from the pool and app handle of that call, while the HTTP client is
// the shared one. Every command below reaches the service through this context.
la::service::ServiceContext la_context(const CallContext& call) {
  return la::service::ServiceContext{call.state->pool, call.app, platform::http::ZephHttpClient::shared(),
                                     platform::http::storage_base(), std::nullopt};
}

// An id that goes into a request path; an empty one names nothing.
std::expected<std::string, CommandError> la_id_arg(const Args& args, std::string_view key) {
  // Only emptiness is tested: "" is refused as an invalid argument with "missing value", and any
  // other text is returned unchanged.
  auto id = args.string(key);
  if (id.empty()) return std::unexpected(invalid_arg(args.command(), key, "missing value"));
  return id;
}

// Turns the resolver's answer into pass or refuse; the resolved account itself is dropped, since
// callers go on with the id they were given. The error is wrapped as a CommandError so that a
// handler can return it directly.
asio::awaitable<std::expected<void, CommandError>> la_main_only(const CallContext& call, const std::string& account) {
  auto main = co_await account::main_resolver::ensure_main(call.state->pool, account);
  if (!main) co_return std::unexpected(CommandError::ipc(main.error()));
  co_return std::expected<void, CommandError>{};
}

}  // namespace

void register_large_attachment(Registry& registry) {
  // One parameter description shared by the three account-bound commands, so they declare
  // "accountId" alike. The handlers don't capture it; they read the value from their own args.
  const Param account = required("accountId", ArgType::string);

  registry.add_async(
      "upload_large_attachment",
      {account, required("uploadKey", ArgType::string), required("path", ArgType::string),
       required("filename", ArgType::string), optional("mimeType", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto account_id = args.string("accountId");
        // Has to stay ahead of the log line and the service call, or a refused account would leave
        // its id and file name in the log.
        auto gate = co_await la_main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        // Kept in a local because it is used twice: the log line reads it first, and the upload
        // then takes it by move. Logging after the move would print a moved-from string.
        auto filename = args.string("filename");
        logging::debug(la::client::kLogTarget, "[CMD] upload_large_attachment account_id={} filename={}", account_id,
                       filename);
        auto stored = co_await la::service::upload_large_attachment(la_context(call), account_id,
                                                                    args.string("uploadKey"), args.string("path"),
                                                                    std::move(filename), args.opt_string("mimeType"));
        if (!stored) co_return fail(stored.error());
        co_return la::models::la_remote_file_json(*stored);
      },
      Needs::state);

  registry.add_async(
      "cancel_large_attachment", {account, required("uploadKey", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto account_id = args.string("accountId");
        auto gate = co_await la_main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        // The same key the upload was started with; it is what ties this separate call to that
        // upload.
        auto key = args.string("uploadKey");
        logging::debug(la::client::kLogTarget, "[CMD] cancel_large_attachment account_id={} upload_key={}", account_id,
                       key);
        auto done = co_await la::service::cancel_large_attachment(la_context(call), account_id, std::move(key));
        if (!done) co_return fail(done.error());
        co_return nullptr;
      },
      Needs::state);

  registry.add_async(
      "delete_large_attachment", {account, required("fileId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        // Tested before the account, so a call with fileId "" is answered without a database
        // lookup. The value goes into a request path, where an empty segment would address
        // something other than one file.
        auto id = la_id_arg(args, "fileId");
        if (!id) co_return std::unexpected(std::move(id.error()));
        auto account_id = args.string("accountId");
        auto gate = co_await la_main_only(call, account_id);
        if (!gate) co_return std::unexpected(std::move(gate.error()));
        logging::debug(la::client::kLogTarget, "[CMD] delete_large_attachment account_id={} file_id={}", account_id,
                       *id);
        auto done = co_await la::service::delete_large_attachment(la_context(call), account_id, std::move(*id));
        if (!done) co_return fail(done.error());
        // Success carries no data, so the reply is JSON null, as it is for the cancel.
        co_return nullptr;
      },
      Needs::state);

  // Takes no account and skips the main-account check; only the list of paths goes to the service.
  registry.add_async(
      "stat_attachment_files", {required("paths", ArgType::array).of(ArgType::path)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        std::vector<std::string> paths;
        for (const auto& path : args.value("paths")) {
          // nlohmann's get<std::string>() throws on a value of another type, so each element is
          // tested first. One bad element refuses the whole call: ["a.txt", 5] yields no
          // statistics, not even for "a.txt".
          if (!path.is_string()) co_return std::unexpected(invalid_arg(args.command(), "paths", "expected a string"));
          paths.push_back(path.get<std::string>());
        }
        // Returns rows and no error of its own, so there is no failure branch here.
        auto rows = co_await la::service::stat_attachment_files(la_context(call), std::move(paths));
        co_return la::models::la_file_stats_json(rows);
      },
      Needs::state);
}

}  // namespace brimlet::commands
