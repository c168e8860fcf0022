// A message's attachments as the reading view lists them, and one attachment made available as a local file.
// Both are thin: the rows come from the mail store, the file from the attachment download cache.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/reading.h"
#include "logging/log.h"
#include "mail/storage/attachment_list.h"

namespace brimlet::commands {
namespace mail {
namespace {
constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
}  // namespace

asio::awaitable<std::expected<std::vector<brimlet::mail::storage::Attachment>, error::IpcError>>
list_attachments_with_context(db::pool::PoolHandle pool, std::string message_id) {
  logging::debug(kTarget, "[IPC list_attachments] message_id={}", message_id);
  auto rows = co_await brimlet::mail::storage::list_attachments(std::move(pool), message_id);
  if (!rows) co_return std::unexpected(error::IpcError::from_keyed(std::move(rows.error())));
  co_return std::move(*rows);
}

asio::awaitable<std::expected<std::string, error::IpcError>> download_attachment_with_context(
    db::pool::PoolHandle pool, std::string attachment_id,
    std::shared_ptr<brimlet::mail::reading::AttachmentCache> cache) {
  logging::debug(kTarget, "[IPC download_attachment] attachment_id={}", attachment_id);
  auto path = co_await cache->fetch_and_cache_attachment(std::move(pool), std::move(attachment_id));
  co_return path;
}

}  // namespace mail

void register_mail_attachments(Registry& registry) {
  registry.add_async(
      "list_attachments", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto rows = co_await mail::list_attachments_with_context(call.state->pool, args.string("messageId"));
        if (!rows) co_return fail(rows.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& row : *rows) {
          nlohmann::ordered_json item;
          to_json(item, row);
          out.push_back(std::move(item));
        }
        co_return out;
      },
      Needs::state);
  registry.add_async(
      "download_attachment", {required("attachmentId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto cache = brimlet::mail::reading::installed_attachment_cache();
        auto path = co_await mail::download_attachment_with_context(call.state->pool, args.string("attachmentId"),
                                                                    std::move(cache));
        if (!path) co_return fail(path.error());
        co_return nlohmann::ordered_json(*path);
      },
      Needs::state);
}

}  // namespace brimlet::commands
