// A message's full headers, fetched from its server copy every time they are asked for.
#include <nlohmann/json.hpp>

#include "app/app_state.h"
#include "commands/areas.h"
#include "commands/mail/lookups.h"
#include "logging/log.h"
#include "mail/reading/fetch_handle.h"
#include "mail/reading/headers.h"
#include "mail/storage/bodies.h"

namespace brimlet::commands {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::commands::mail";
using error::IpcError;
namespace reading = brimlet::mail::reading;

// Picks the route by the stored Gmail id: with one, the Gmail source lists the headers already
// split into name and value; without one, the raw header block is fetched by folder and UID and
// parsed here. Failed fetches on both routes become the same network error, with the cause as its
// detail.
asio::awaitable<std::expected<std::vector<reading::MailHeader>, IpcError>> message_headers(db::pool::PoolHandle pool,
                                                                                         std::string message_id) {
  logging::debug(kTarget, "[IPC get_message_headers] message_id={}", message_id);
  auto detail = co_await brimlet::mail::storage::get_message_detail(pool, message_id);
  // The storage error is passed on unchanged, so its own key reaches the caller.
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  const auto& m = detail->message;
  // A failed read is the database's error, not a message without a Gmail id (which would go to IMAP instead).
  auto remote_id = co_await mail::gmail_remote_id(pool, m.id);
  if (!remote_id)
    co_return std::unexpected(IpcError::database_with_detail("error.database.query_failed", remote_id.error()));
  const std::optional<std::string>& gmail_id = *remote_id;
  if (gmail_id) {
    auto source = reading::installed_gmail_bodies();
    auto listed = co_await source->message_headers(pool, m.account_id, *gmail_id);
    if (!listed) co_return std::unexpected(IpcError::network_with_detail("error.mail.fetch_failed", listed.error()));
    std::vector<reading::MailHeader> out;
    for (auto& [name, value] : *listed) out.push_back({std::move(name), std::move(value)});
    co_return out;
  }
  // The range check must come before the cast below: 4294967296 would otherwise be cut to 32 bits
  // and become UID 0. A message without a folder or UID has no server copy to ask for and is
  // reported as not found.
  if (!m.folder_id || !m.uid || *m.uid < 0 || *m.uid > 0xffffffffLL)
    co_return std::unexpected(IpcError::not_found("error.mail.not_found"));
  auto raw = co_await reading::fetch_message_headers_raw(pool, m.account_id, *m.folder_id,
                                                         static_cast<std::uint32_t>(*m.uid));
  if (!raw) co_return std::unexpected(IpcError::network_with_detail("error.mail.fetch_failed", raw.error().text()));
  co_return reading::parse_raw_headers(*raw);
}

}  // namespace

void register_mail_headers(Registry& registry) {
  registry.add_async(
      "get_message_headers", {required("messageId", ArgType::string)},
      [](CallContext call, Args args) -> asio::awaitable<Outcome> {
        auto headers = co_await message_headers(call.state->pool, args.string("messageId"));
        if (!headers) co_return fail(headers.error());
        // Starting from an explicit array makes an empty header list come out as [] and not null.
        // An array of pairs also keeps the order and repeated names such as Received, which an
        // object keyed by name would merge.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto& h : *headers) out.push_back(nlohmann::ordered_json{{"name", h.name}, {"value", h.value}});
        co_return out;
      },
      Needs::state);
}

}  // namespace brimlet::commands
